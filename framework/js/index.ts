// The page's side of the desktop framework: commands, channels and events over the internals
// object that the native side injects at document start.

export interface FrameworkInternals {
  road: string;
  platform: string;
  windowLabel: string;
  invoke(
    cmd: string,
    payload?: Record<string, unknown> | Uint8Array | ArrayBuffer,
    options?: InvokeOptions,
  ): Promise<unknown>;
  transformCallback(cb: (message: never) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

export interface InvokeOptions {
  headers?: Record<string, string>;
}

declare global {
  interface Window {
    __PALVENOR_INTERNALS__?: FrameworkInternals;
  }
}

function internals(): FrameworkInternals {
  const found = typeof window === "undefined" ? undefined : window.__PALVENOR_INTERNALS__;
  if (!found) throw new Error("the desktop framework is not available in this page");
  return found;
}

/** Calls a native command. Resolves with its result (bytes as ArrayBuffer); rejects with the
 * error value exactly as the native side sent it. */
export function invoke<T>(
  cmd: string,
  args?: Record<string, unknown> | Uint8Array | ArrayBuffer,
  options?: InvokeOptions,
): Promise<T> {
  try {
    return internals().invoke(cmd, args, options) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

interface ChannelFrame<T> {
  index: number;
  message: T;
  /** Set by the internals script when the frame's data could not be decoded. */
  undecodable?: string;
}

type Slot<T> = { ok: true; message: T } | { ok: false; error: string };

/** A receiver passed to a command as an argument; native messages reach `onmessage` in the
 * order the native side sent them, early arrivals held until the gap is filled. A frame that
 * could not be decoded fills its place in the order and goes to `onerror` instead. A handler
 * that throws does not stop the delivery of the frames behind it: the error is rethrown in its
 * own microtask, where the page's error handlers see it. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  onerror: (error: Error) => void = (error) => console.error(error.message);
  #next = 0;
  #early = new Map<number, Slot<T>>();

  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage ?? (() => {});
    this.id = internals().transformCallback(((frame: ChannelFrame<T>) => {
      this.#receive(frame);
    }) as (message: never) => void);
  }

  #receive(frame: ChannelFrame<T>): void {
    if (typeof frame?.index !== "number" || frame.index < this.#next) return;
    const slot: Slot<T> =
      typeof frame.undecodable === "string" ? { ok: false, error: frame.undecodable } : { ok: true, message: frame.message };
    this.#early.set(frame.index, slot);
    while (this.#early.has(this.#next)) {
      const held = this.#early.get(this.#next) as Slot<T>;
      const index = this.#next;
      this.#early.delete(index);
      this.#next += 1;
      try {
        if (held.ok) this.onmessage(held.message);
        else this.onerror(new Error(`channel ${this.id}: message ${index} could not be decoded: ${held.error}`));
      } catch (err) {
        queueMicrotask(() => {
          throw err;
        });
      }
    }
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

export interface FrameworkEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export interface ListenOptions {
  /** A window label, or {label}; absent means any window. */
  target?: string | { kind?: string; label?: string };
}

function targetLabel(target: ListenOptions["target"]): string | undefined {
  if (typeof target === "string") return target;
  return target?.label;
}

/** Subscribes to a framework event; resolves with the operation that unsubscribes. */
export async function listen<T>(
  event: string,
  handler: (e: FrameworkEvent<T>) => void,
  options?: ListenOptions,
): Promise<() => void> {
  const bridge = internals();
  const callback = bridge.transformCallback(handler as (message: never) => void);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: targetLabel(options?.target),
      handler: callback,
    });
  } catch (err) {
    bridge.unregisterCallback(callback);
    throw err;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    bridge.unregisterCallback(callback);
    void invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}

/** Emits a framework event to every window's listeners. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload });
}

/** Which desktop road the native side implements ("windows" here), or null outside the shell. */
export function desktopRoad(): string | null {
  return typeof window !== "undefined" ? (window.__PALVENOR_INTERNALS__?.road ?? null) : null;
}

/** The label of the window this page is shown in, or null outside the shell. */
export function windowLabel(): string | null {
  return typeof window !== "undefined" ? (window.__PALVENOR_INTERNALS__?.windowLabel ?? null) : null;
}
