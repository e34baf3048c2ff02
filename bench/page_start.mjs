#!/usr/bin/env node
// The page's start-up in headless Chromium (the built page against the fake native side): time
// to the first screen drawn and the main thread's script time.
//   node bench/page_start.mjs
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const frontend = join(fileURLToPath(new URL(".", import.meta.url)), "..", "frontend");
const run = spawnSync("npx", ["vitest", "run", "--config", "vitest.bench.config.ts", "browser/bench/pageStart"], { cwd: frontend, stdio: "inherit" });
process.exit(run.status ?? 1);
