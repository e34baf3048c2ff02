// The small storage layer every store goes through. Unreadable or full storage never stops
// the page: reads give "absent", writes are dropped.

type Area = "local" | "session";

function area(which: Area): Storage | null {
  try {
    return which === "local" ? globalThis.localStorage : globalThis.sessionStorage;
  } catch {
    return null;
  }
}

export function readRaw(key: string, which: Area = "local"): string | null {
  try {
    return area(which)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeRaw(key: string, value: string, which: Area = "local"): void {
  try {
    area(which)?.setItem(key, value);
  } catch {
    /* storage full or unavailable: the value lives in memory only */
  }
}

export function removeKey(key: string, which: Area = "local"): void {
  try {
    area(which)?.removeItem(key);
  } catch {
    /* ignored */
  }
}

/** The stored JSON value, or undefined when absent, unreadable or not JSON. */
export function readJson(key: string, which: Area = "local"): unknown {
  const raw = readRaw(key, which);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return undefined;
  }
}

export function writeJson(key: string, value: unknown, which: Area = "local"): void {
  let text: string;
  try {
    text = JSON.stringify(value);
  } catch {
    return;
  }
  writeRaw(key, text, which);
}

/** Flush hooks run when the page is hidden or about to unload. */
const flushers = new Set<() => void>();
export function onPageHide(fn: () => void): () => void {
  flushers.add(fn);
  return () => flushers.delete(fn);
}
function flushPending(): void {
  for (const fn of [...flushers]) fn();
}

/** Runs the flush hooks when the page is hidden or unloads; returns the removal. */
export function installPageHideFlush(): () => void {
  const hidden = () => {
    if (document.visibilityState === "hidden") flushPending();
  };
  document.addEventListener("visibilitychange", hidden);
  window.addEventListener("pagehide", flushPending);
  window.addEventListener("beforeunload", flushPending);
  return () => {
    document.removeEventListener("visibilitychange", hidden);
    window.removeEventListener("pagehide", flushPending);
    window.removeEventListener("beforeunload", flushPending);
  };
}

/**
 * One deferred write at a time. `arm` starts the wait unless a write is already waiting,
 * `restart` starts it anew, `flush` writes a waiting one at once, `cancel` drops it.
 */
export class PendingWrite {
  #timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly write: () => void) {}

  get waiting(): boolean {
    return this.#timer !== null;
  }

  arm(delayMs: number): void {
    if (this.#timer !== null) return;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.write();
    }, delayMs);
  }

  restart(delayMs: number): void {
    this.cancel();
    this.arm(delayMs);
  }

  flush(): void {
    if (this.#timer === null) return;
    this.cancel();
    this.write();
  }

  cancel(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }
}

interface PersistedOptions<T> {
  key: string;
  area?: Area;
  toBare(state: T): unknown;
  fromBare(bare: unknown): T;
  /** Writes wait this long after the latest change (flushed at once when the page hides). */
  writeDelayMs?: number;
}

/** A value kept in storage in its bare form; reading validates it through fromBare. */
export class Persisted<T> {
  #value: T;
  #pending = new PendingWrite(() => this.#write());
  #listeners = new Set<(v: T) => void>();

  constructor(private readonly o: PersistedOptions<T>) {
    this.#value = o.fromBare(readJson(o.key, o.area));
    if (o.writeDelayMs !== undefined) onPageHide(() => this.flush());
  }

  get(): T {
    return this.#value;
  }

  set(value: T): void {
    this.#value = value;
    for (const cb of [...this.#listeners]) cb(value);
    if (this.o.writeDelayMs === undefined) {
      this.#write();
      return;
    }
    this.#pending.restart(this.o.writeDelayMs);
  }

  subscribe(cb: (v: T) => void): () => void {
    this.#listeners.add(cb);
    return () => this.#listeners.delete(cb);
  }

  flush(): void {
    this.#pending.flush();
  }

  /** Removes the key; a pending write is cancelled. */
  remove(): void {
    this.#pending.cancel();
    removeKey(this.o.key, this.o.area);
  }

  #write(): void {
    writeJson(this.o.key, this.o.toBare(this.#value), this.o.area);
  }
}
