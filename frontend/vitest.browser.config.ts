import { defineConfig } from "vitest/config";
import { browserWorkers } from "./browser/workers.ts";

// Browser tests: headless Chromium against the built page.
const workers = browserWorkers(process.env.PALV_BROWSER_WORKERS);
export default defineConfig({
  test: {
    environment: "node",
    include: ["browser/**/*.test.ts"],
    globalSetup: ["browser/globalSetup.ts", "browser/browsers.ts"],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    // A poll ends when the page shows what it waits for; on a loaded two-core machine that can
    // take many seconds, so it may take most of the test's time instead of vitest's one second.
    expect: { poll: { timeout: 45_000 } },
    // Files side by side, each with its own loopback servers, in the Chromium of its worker.
    fileParallelism: workers > 1,
    maxWorkers: workers,
  },
});
