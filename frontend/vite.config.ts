import { availableParallelism } from "node:os";
import { fileURLToPath } from "node:url";
import { configDefaults, defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

const here = fileURLToPath(new URL(".", import.meta.url));
const frameworkDir = fileURLToPath(new URL("../framework/js/", import.meta.url));
// The page-side bridge belongs to the desktop framework.
const framework = `${frameworkDir}index.ts`;

// Inside a worker there is no document: the Markdown parser's decoder of named character
// references is taken in its plain form (its browser form decodes through a DOM element and
// stopped the parsing worker as it loaded, leaving every parse to the page). The build swaps it
// in the worker's bundle only; the dev server serves the page and the worker the same modules
// (dependencies bundled ahead once for both), so there both take the plain form.
const entityDecoder = fileURLToPath(new URL("node_modules/decode-named-character-reference/index.js", import.meta.url));
const workerSafeModules = {
  name: "worker-safe-modules",
  enforce: "pre" as const,
  resolveId: (id: string) => (id === "decode-named-character-reference" ? entityDecoder : null),
};

// The unit test files of the pure model modules.
const modelTests = ["src/**/model/**/*.test.ts"];

// The chunk of the module that src/app/firstScreen.ts loads before the first render.
const firstScreenChunk = /(^|\/)SetupWizard-[\w-]+\.js$/;

// The page's fonts are asked for with the document, so that they are in by its first layout:
// text laid out before its web font has come is laid out in the fallback families first, and
// looking those up in the system's fonts held the first screen by 0.2 to 0.4 s in the window.
const preloadFonts = {
  name: "preload-fonts",
  transformIndexHtml: {
    order: "post" as const,
    handler: (_html: string, ctx: { bundle?: Record<string, unknown> }) =>
      Object.keys(ctx.bundle ?? {})
        .filter((file) => file.endsWith(".woff2"))
        .map((file) => ({
          tag: "link",
          attrs: { rel: "preload", href: `/${file}`, as: "font", type: "font/woff2", crossorigin: "" },
          injectTo: "head" as const,
        })),
  },
};

export default defineConfig(({ command }) => ({
  plugins: [react(), preloadFonts],
  resolve: {
    alias: [
      { find: "@palvenor/framework", replacement: framework },
      ...(command === "serve" ? [{ find: /^decode-named-character-reference$/, replacement: entityDecoder }] : []),
    ],
  },
  server: { fs: { allow: [here, frameworkDir] } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // The window's policy allows scripts from the page's own origin only: no inline preload helper.
    // A chunk loaded on demand fetches its own imports: announcing them from script (one link
    // element each, some sixty for the first screen's chunks) cost the first render more than
    // the fetches it saves when the page's files come from the app itself. Their style sheets
    // still load with them; the document's own module preloads stay. The set-up wizard, a first
    // run's first screen (src/app/firstScreen.ts), is the exception: its imports are announced
    // with it, fetched side by side instead of a level at a time before that screen can draw.
    modulePreload: {
      polyfill: false,
      resolveDependencies: (file, deps, { hostType }) => (hostType === "html" || firstScreenChunk.test(file) ? deps : []),
    },
    target: "es2022",
    sourcemap: false,
  },
  // The Markdown worker loads its code grammars on demand, as chunks of its own.
  worker: { format: "es", plugins: () => [workerSafeModules] },
  test: {
    projects: [
      // Pure model modules (lint keeps the DOM-facing layers out of them) need no document, and
      // hold no state a file could leave behind for the next: one worker runs file after file
      // without starting afresh for each.
      {
        extends: true,
        test: { name: "model", environment: "node", include: modelTests, setupFiles: ["./testkit/setup.ts"], isolate: false },
      },
      {
        extends: true,
        test: {
          name: "dom",
          environment: "happy-dom",
          include: ["src/**/*.test.{ts,tsx}", "testkit/**/*.test.ts"],
          exclude: [...configDefaults.exclude, ...modelTests],
          setupFiles: ["./testkit/setup.ts", "./testkit/domSetup.ts"],
        },
      },
    ],
    restoreMocks: true,
    // Tests that boot the whole root import many modules afresh; a busy machine needs the room
    // (testkit/waitLimit.ts gives every wait most of it).
    testTimeout: 60_000,
    expect: { poll: { timeout: 45_000 } },
    // One test file per core: vitest's default leaves one core to itself, a single worker on a
    // two-core machine, though most of the work runs in the workers.
    maxWorkers: availableParallelism(),
  },
}));
