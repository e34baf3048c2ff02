// When a process started, in ms since the epoch. /proc/PID/stat gives its start in clock ticks
// since boot (CLOCK_BOOTTIME); the boot's own time is taken from /proc/uptime (to 10 ms), not
// from /proc/stat's btime, which is whole seconds and put every start late by the lost fraction.
import { execFileSync } from "node:child_process";
import fs from "node:fs";

const clockTicks = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());

// /proc/uptime is cut down to its 10 ms step, so now − uptime is at or after the boot: the
// earliest of a few readings spread over more than a step is within a millisecond or two of it.
function bootEpochMs() {
  let best = Infinity;
  const until = performance.now() + 25;
  while (performance.now() < until) {
    const uptimeS = Number(fs.readFileSync("/proc/uptime", "utf8").split(" ")[0]);
    best = Math.min(best, Date.now() - uptimeS * 1000);
  }
  return best;
}

const bootMs = bootEpochMs();

/** When `pid` started, in ms since the epoch (to the kernel's clock tick, 10 ms here). */
export function startedAtMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return bootMs + (Number(fields[19]) / clockTicks) * 1000;
}
