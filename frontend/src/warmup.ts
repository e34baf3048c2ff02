// Loads modules that are not needed at start once the browser is idle: first the Markdown
// renderer, then (on wide screens, 3 s later) the syntax grammars. Failures are ignored.
import { isNarrowNow } from "./bridge/platform";

export type Loader = () => Promise<unknown>;

export const idleFallbackMs = 1000;
export const grammarDelayMs = 3000;

export function scheduleWarmUp(first: Loader[], later: Loader[] = []): void {
  const run = () => {
    Promise.all(first.map((l) => l()))
      .then(() => {
        if (isNarrowNow()) return;
        setTimeout(() => {
          for (const l of later) l().catch(() => {});
        }, grammarDelayMs);
      })
      .catch(() => {});
  };
  const w = window as Window & { requestIdleCallback?: (cb: () => void) => number };
  if (typeof w.requestIdleCallback === "function") w.requestIdleCallback(run);
  else setTimeout(run, idleFallbackMs);
}
