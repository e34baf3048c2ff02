import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { holdIncoming, runTransition } from "./transitions";

let played: number[];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
  played = [];
  const animation = { effect: { pseudoElement: "::view-transition-new(screen)" }, pause: () => {}, play: () => played.push(performance.now()) };
  Object.assign(document, {
    startViewTransition: (cb: () => void) => {
      cb();
      return { ready: Promise.resolve(), finished: new Promise(() => {}), skipTransition: () => {} };
    },
    getAnimations: () => [animation],
  });
});

afterEach(() => {
  vi.useRealTimers();
  delete (document as { startViewTransition?: unknown }).startViewTransition;
});

describe("the incoming screen's animation on a wide screen", () => {
  it.each<[string, number | null | undefined, number]>([
    ["without a hold, 100 ms after ready", undefined, 100],
    ["held 50 ms: still 100 ms after ready", 50, 100],
    ["held 300 ms: when the hold ends", 300, 300],
    ["held for ever: at the 400 ms limit", null, 400],
  ])("plays %s", async (_name, holdMs, want) => {
    const release = holdMs === undefined ? null : holdIncoming();
    const start = performance.now();
    runTransition("forward", () => {}, false);
    await vi.advanceTimersByTimeAsync(0);
    if (release && holdMs !== null) setTimeout(release, holdMs);
    await vi.advanceTimersByTimeAsync(1000);
    // A timer of no delay still runs a millisecond later.
    expect(played).toHaveLength(1);
    expect(played[0]! - start - want).toBeGreaterThanOrEqual(0);
    expect(played[0]! - start - want).toBeLessThanOrEqual(1);
    release?.();
  });
});
