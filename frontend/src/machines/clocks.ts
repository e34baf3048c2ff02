// Clocks for texts that age. A local clock runs its own timer, optionally aligned so that its
// ticks fall on multiples of the interval after a given time, and, when visible-only, only while
// the document is visible. The shared clock keeps one timer per interval for all its
// subscribers, running only while there are subscribers and the document is visible.

const visible = () => typeof document === "undefined" || document.visibilityState !== "hidden";

function onVisibility(cb: () => void): () => void {
  if (typeof document === "undefined") return () => {};
  document.addEventListener("visibilitychange", cb);
  return () => document.removeEventListener("visibilitychange", cb);
}

/** Time from `now` to the next tick that falls on `alignFrom` plus a multiple of `everyMs`. */
export function untilAlignedTick(now: number, everyMs: number, alignFrom: number): number {
  const into = (((now - alignFrom) % everyMs) + everyMs) % everyMs;
  return everyMs - into;
}

interface LocalClockOptions {
  /** Ticks fall on this time plus multiples of the interval. */
  alignFrom?: number;
  /** Runs only while the document is visible (the default). */
  visibleOnly?: boolean;
}

/** Calls `tick` with the time every `everyMs`; ticks at once on start and when the page shows again. Returns the stop. */
export function startLocalClock(everyMs: number, tick: (now: number) => void, o: LocalClockOptions = {}): () => void {
  const visibleOnly = o.visibleOnly ?? true;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const schedule = () => {
    const wait = o.alignFrom === undefined ? everyMs : untilAlignedTick(Date.now(), everyMs, o.alignFrom);
    timer = setTimeout(() => {
      tick(Date.now());
      schedule();
    }, wait);
  };
  const start = () => {
    if (timer !== null || (visibleOnly && !visible())) return;
    tick(Date.now());
    schedule();
  };
  const stop = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const unwatch = visibleOnly ? onVisibility(() => (visible() ? start() : stop())) : () => {};
  start();
  return () => {
    stop();
    unwatch();
  };
}

interface SharedTimer {
  subscribers: Set<(now: number) => void>;
  timer: ReturnType<typeof setInterval> | null;
  now: number;
}

const shared = new Map<number, SharedTimer>();
let unwatchShared: (() => void) | null = null;

function runShared(everyMs: number, t: SharedTimer): void {
  if (t.timer !== null || t.subscribers.size === 0 || !visible()) return;
  const now = Date.now();
  // Back after a pause longer than the interval: the texts are stale, so tick at once.
  if (now - t.now > everyMs) emit(t, now);
  t.timer = setInterval(() => emit(t, Date.now()), everyMs);
}

function emit(t: SharedTimer, now: number): void {
  t.now = now;
  for (const s of [...t.subscribers]) s(now);
}

function pauseShared(t: SharedTimer): void {
  if (t.timer !== null) clearInterval(t.timer);
  t.timer = null;
}

function followVisibility(): void {
  if (unwatchShared) return;
  unwatchShared = onVisibility(() => {
    for (const [everyMs, t] of shared) {
      if (visible()) runShared(everyMs, t);
      else pauseShared(t);
    }
  });
}

function sharedTimer(everyMs: number): SharedTimer {
  let t = shared.get(everyMs);
  if (!t) {
    t = { subscribers: new Set(), timer: null, now: Date.now() };
    shared.set(everyMs, t);
  }
  return t;
}

/** The shared clock's time for this interval: its last tick (stable between ticks). */
export const sharedClockNow = (everyMs: number): number => sharedTimer(everyMs).now;

/** Subscribes to the shared clock of this interval; returns the unsubscribe. */
export function subscribeSharedClock(everyMs: number, cb: (now: number) => void): () => void {
  const entry = sharedTimer(everyMs);
  entry.subscribers.add(cb);
  followVisibility();
  runShared(everyMs, entry);
  return () => {
    entry.subscribers.delete(cb);
    if (entry.subscribers.size === 0) pauseShared(entry);
  };
}
