#!/usr/bin/env node
// Scrolls a chat transcript of 10,000 Markdown answers with code blocks in headless Chromium
// (the built page against the fake native side) and prints the frame times.
//   node bench/page_scroll.mjs
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const frontend = join(fileURLToPath(new URL(".", import.meta.url)), "..", "frontend");
const run = spawnSync("npx", ["vitest", "run", "--config", "vitest.bench.config.ts", "browser/bench/transcriptScroll"], { cwd: frontend, stdio: "inherit" });
process.exit(run.status ?? 1);
