import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { sharedClockNow, startLocalClock, subscribeSharedClock, untilAlignedTick } from "./clocks";

let hidden = false;
const setHidden = (h: boolean) => {
  hidden = h;
  document.dispatchEvent(new Event("visibilitychange"));
};

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
  hidden = false;
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => (hidden ? "hidden" : "visible"));
});
afterEach(() => vi.useRealTimers());

describe("clocks", () => {
  it("aligns ticks on the start time plus multiples of the interval", () => {
    expect([untilAlignedTick(1_000, 1000, 0), untilAlignedTick(1_250, 1000, 0), untilAlignedTick(1_250, 1000, 5_600), untilAlignedTick(900, 1000, 5_600)]).toEqual([1000, 750, 350, 700]);
    const ticks: number[] = [];
    const stop = startLocalClock(1000, (now) => ticks.push(now), { alignFrom: 1_000_400 });
    vi.advanceTimersByTime(2_500);
    stop();
    expect(ticks).toEqual([1_000_000, 1_000_400, 1_001_400, 1_002_400]);
  });

  it("stops a visible-only local clock while the page is hidden and ticks at once when it shows again", () => {
    const ticks: number[] = [];
    const stop = startLocalClock(1000, (now) => ticks.push(now));
    vi.advanceTimersByTime(1000);
    setHidden(true);
    vi.advanceTimersByTime(5000);
    expect(ticks).toEqual([1_000_000, 1_001_000]);
    setHidden(false);
    vi.advanceTimersByTime(1000);
    stop();
    vi.advanceTimersByTime(5000);
    expect(ticks).toEqual([1_000_000, 1_001_000, 1_006_000, 1_007_000]);
  });

  it("runs one shared timer per interval only while subscribed and visible, ticking at once after a long pause", () => {
    const a: number[] = [];
    const b: number[] = [];
    const offA = subscribeSharedClock(30_000, (n) => a.push(n));
    const offB = subscribeSharedClock(30_000, (n) => b.push(n));
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(30_000);
    expect([a, b]).toEqual([[1_030_000], [1_030_000]]);
    expect(sharedClockNow(30_000)).toBe(1_030_000);
    setHidden(true);
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(60_000);
    setHidden(false);
    // Hidden for longer than the interval: the subscribers get the time at once.
    expect(a).toEqual([1_030_000, 1_090_000]);
    offA();
    offB();
    expect(vi.getTimerCount()).toBe(0);
    // A short pause does not tick early.
    vi.advanceTimersByTime(10_000);
    const c: number[] = [];
    const offC = subscribeSharedClock(30_000, (n) => c.push(n));
    expect(c).toEqual([]);
    offC();
  });
});
