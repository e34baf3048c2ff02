import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

const here = fileURLToPath(new URL(".", import.meta.url));
const frameworkDir = fileURLToPath(new URL("../framework/js/", import.meta.url));
// The page-side bridge belongs to the desktop framework.
const framework = `${frameworkDir}index.ts`;

export default defineConfig({
  plugins: [react()],
  resolve: { alias: { "@palvenor/framework": framework } },
  server: { fs: { allow: [here, frameworkDir] } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // The window's policy allows scripts from the page's own origin only: no inline preload helper.
    modulePreload: { polyfill: false },
    target: "es2022",
    sourcemap: false,
  },
  // The Markdown worker loads its code grammars on demand, as chunks of its own.
  worker: { format: "es" },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}", "testkit/**/*.test.ts"],
    setupFiles: ["./testkit/setup.ts"],
    restoreMocks: true,
    // Tests that boot the whole root import many modules afresh; a busy machine needs the room.
    testTimeout: 20_000,
  },
});
