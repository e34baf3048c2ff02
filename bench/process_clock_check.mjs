#!/usr/bin/env node
// The benches' process clock against a process spawned here: its start time must come within
// 50 ms of the moment it was spawned (a clock off by a fraction of a second puts every start
// figure off by as much). Exits 1 when one of the spawns is off.
import { spawn } from "node:child_process";
import { startedAtMs } from "./process_clock.mjs";

const limitMs = 50;
let worst = 0;
for (let i = 0; i < 5; i += 1) {
  const before = Date.now();
  const child = spawn("sleep", ["5"], { stdio: "ignore" });
  const after = Date.now();
  const started = startedAtMs(child.pid);
  child.kill();
  // The kernel's tick cuts the start down by up to 10 ms: the spawn's span widened by that.
  const off = started < before - 10 ? before - 10 - started : started > after ? started - after : 0;
  worst = Math.max(worst, off);
  console.log(`spawn ${i + 1}: spawned ${before}..${after}, started at ${started.toFixed(1)} (off by ${off.toFixed(1)} ms)`);
}
if (worst > limitMs) {
  console.error(`process_clock: a spawned process's start was ${worst.toFixed(1)} ms off its spawn (limit ${limitMs} ms)`);
  process.exit(1);
}
