// How many browser test files run side by side: PALV_BROWSER_WORKERS when set, otherwise one per
// two cores (a file keeps about two busy: its Chromium's renderer and its own test process).
import { availableParallelism } from "node:os";

export function browserWorkers(setting: string | undefined, cores = availableParallelism()): number {
  if (setting === undefined || setting === "") return Math.max(1, Math.floor(cores / 2));
  const n = Number(setting);
  if (!Number.isInteger(n) || n < 1 || n > 64) throw new Error(`PALV_BROWSER_WORKERS must be a whole number from 1 to 64, not "${setting}"`);
  return n;
}
