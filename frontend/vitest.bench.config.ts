import { defineConfig } from "vitest/config";

// Browser benchmarks: headless Chromium against the built page; they print figures and assert
// no timings.
export default defineConfig({
  test: {
    environment: "node",
    include: ["browser/bench/**/*.bench.ts"],
    globalSetup: ["browser/globalSetup.ts"],
    testTimeout: 300_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
