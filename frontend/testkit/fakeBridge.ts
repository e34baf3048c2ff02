// A scriptable stand-in for the native side: it installs `window.__PALVENOR_INTERNALS__`
// (so the real framework module runs unchanged on top of it) and answers commands from
// handlers the test sets, with a scriptable gateway behind `gw_request`. Shared by the unit
// tests and, built as a classic script, by the browser tests. No imports on purpose.

export type Handler = (args: Record<string, unknown>) => unknown;
export type MethodHandler = (params: Record<string, unknown>, hostId: string) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface GatewayEventItem {
  host_id: string;
  method: string;
  params: unknown;
}

/** Thrown by a handler to make the command reject with exactly this value. */
export class Rejection {
  constructor(readonly value: unknown) {}
}

export interface FakeGateway {
  /** Answer `method` on `host` (or every host when host is "*"). */
  on(host: string, method: string, handler: MethodHandler): void;
  /** The next `times` calls of `method` on `host` reject with `error`. */
  failNext(host: string, method: string, error: unknown, times?: number): void;
  /** The failures still queued for `method` on `host` are dropped. */
  stopFailing(host: string, method: string): void;
  connect(host: string): void;
  disconnect(host: string): void;
  requests(method?: string): Array<{ hostId: string; method: string; params: Record<string, unknown>; page: unknown }>;
}

export interface FakeBridge {
  readonly internals: {
    road: string;
    platform: string;
    windowLabel: string;
    invoke(cmd: string, payload?: unknown, options?: unknown): Promise<unknown>;
    transformCallback(cb: (message: never) => void, once?: boolean): number;
    unregisterCallback(id: number): void;
  };
  readonly calls: Call[];
  readonly gateway: FakeGateway;
  handle(cmd: string, handler: Handler): void;
  /** The next `times` calls of `cmd` reject with `error` (before any handler runs). */
  failNext(cmd: string, error: unknown, times?: number): void;
  /** Holds every call of `cmd` until `release()` is called. */
  hold(cmd: string): { release(): void };
  callsOf(cmd: string): Array<Record<string, unknown>>;
  /** Channel ids handed to `gw_events_register`, in order. */
  eventChannels(): number[];
  /** Sends a batch of gateway events on the newest registered event channel. */
  pushGatewayBatch(items: GatewayEventItem[]): void;
  /** Sends one frame to a channel with an explicit index (to test ordering). */
  sendFrame(channelId: number, index: number, message: unknown): void;
  emitEvent(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  uninstall(): void;
}

export interface FakeBridgeOptions {
  road?: string;
  windowLabel?: string;
  hosts?: string[];
  /** What `telemetry_status` reports about crash reports (default: off and unavailable). */
  crashReports?: boolean;
  /** Usage data switched on with this analytics configuration (default: off, none). */
  usage?: { key: string; host: string };
}

const channelPrefix = "__CHANNEL__:";

export function installFakeBridge(options: FakeBridgeOptions = {}): FakeBridge {
  const callbacks = new Map<number, { cb: (message: unknown) => void; once: boolean }>();
  let nextCallback = 1;
  const handlers = new Map<string, Handler>();
  const failures = new Map<string, Array<unknown>>();
  const holds = new Map<string, Array<() => void>>();
  const held = new Set<string>();
  const calls: Call[] = [];
  const channelIndex = new Map<number, number>();
  const eventChannels: number[] = [];
  const listeners = new Map<number, { event: string; handler: number }>();
  let nextEventId = 1;

  const connected = new Set<string>(options.hosts ?? ["local"]);
  const methods = new Map<string, MethodHandler>();
  const methodFailures = new Map<string, Array<unknown>>();
  const requests: Array<{ hostId: string; method: string; params: Record<string, unknown>; page: unknown }> = [];

  const call = (id: number, message: unknown) => {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.cb(message);
  };

  const channelOf = (value: unknown): number | undefined =>
    typeof value === "string" && value.startsWith(channelPrefix) ? Number(value.slice(channelPrefix.length)) : undefined;

  const gateway: FakeGateway = {
    on(host, method, handler) {
      methods.set(`${host}\u0000${method}`, handler);
    },
    failNext(host, method, error, times = 1) {
      const key = `${host}\u0000${method}`;
      const list = methodFailures.get(key) ?? [];
      for (let i = 0; i < times; i += 1) list.push(error);
      methodFailures.set(key, list);
    },
    stopFailing(host, method) {
      methodFailures.delete(`${host}\u0000${method}`);
    },
    connect(host) {
      connected.add(host);
    },
    disconnect(host) {
      connected.delete(host);
    },
    requests(method) {
      return method ? requests.filter((r) => r.method === method) : requests.slice();
    },
  };

  const gwRequest: Handler = (args) => {
    const hostId = String(args.hostId);
    const method = String(args.method);
    const params = (args.params ?? {}) as Record<string, unknown>;
    requests.push({ hostId, method, params, page: args.page });
    if (!connected.has(hostId)) throw new Rejection({ type: "not_connected", host_id: hostId });
    for (const key of [`${hostId}\u0000${method}`, `*\u0000${method}`]) {
      const queued = methodFailures.get(key);
      if (queued && queued.length > 0) throw new Rejection(queued.shift());
    }
    const handler = methods.get(`${hostId}\u0000${method}`) ?? methods.get(`*\u0000${method}`);
    if (!handler) throw new Rejection({ type: "rpc", code: -32601, message: `method not found: ${method}` });
    return handler(params, hostId);
  };

  const builtIns: Record<string, Handler> = {
    gw_request: gwRequest,
    gw_events_register: (args) => {
      const id = channelOf(args.channel);
      if (id === undefined) throw new Rejection("invalid args `channel` for command `gw_events_register`");
      eventChannels.push(id);
      return null;
    },
    host_list: () => [{ id: "local", alias: "local", label: "This machine", kind: "local" }],
    account_status: () => ({ state: "signed_out" }),
    backend_config: () => ({ site_origin: "https://site.invalid", relay_url: [] }),
    telemetry_status: () => ({
      crash_reports: options.crashReports ?? false,
      usage: options.usage !== undefined,
      crash_reports_available: options.crashReports ?? false,
      usage_config: options.usage ?? null,
      install_id: "00000000-0000-4000-8000-000000000000",
    }),
    telemetry_report_error: () => null,
    last_gateway_update_failure: () => null,
    "plugin:app|version": () => "0.1.1",
    "plugin:opener|open_url": () => null,
    "plugin:event|listen": (args) => {
      const id = nextEventId++;
      listeners.set(id, { event: String(args.event), handler: Number(args.handler) });
      return id;
    },
    "plugin:event|unlisten": (args) => {
      listeners.delete(Number(args.eventId));
      return null;
    },
  };

  const invoke = async (cmd: string, payload?: unknown): Promise<unknown> => {
    // Arguments cross the wire as JSON: channels become their "__CHANNEL__:<id>" form.
    const args =
      payload instanceof Uint8Array || payload instanceof ArrayBuffer
        ? { __bytes: (payload as Uint8Array).byteLength }
        : ((payload === undefined ? {} : JSON.parse(JSON.stringify(payload))) as Record<string, unknown>);
    calls.push({ cmd, args });
    await Promise.resolve();
    if (held.has(cmd)) await new Promise<void>((resume) => holds.get(cmd)?.push(resume));
    const queued = failures.get(cmd);
    if (queued && queued.length > 0) throw queued.shift();
    const handler = handlers.get(cmd) ?? builtIns[cmd];
    if (!handler) throw `Command ${cmd} not found`;
    try {
      return await handler(args);
    } catch (err) {
      if (err instanceof Rejection) throw err.value;
      throw err;
    }
  };

  const internals: FakeBridge["internals"] = {
    road: options.road ?? "windows",
    platform: "linux",
    windowLabel: options.windowLabel ?? "main",
    invoke,
    transformCallback(cb, once = false) {
      const id = nextCallback++;
      callbacks.set(id, { cb: cb as (message: unknown) => void, once });
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };

  const w = window as unknown as { __PALVENOR_INTERNALS__?: unknown };
  w.__PALVENOR_INTERNALS__ = internals;

  const sendFrame = (channelId: number, index: number, message: unknown) => call(channelId, { index, message });

  return {
    internals,
    calls,
    gateway,
    handle(cmd, handler) {
      handlers.set(cmd, handler);
    },
    failNext(cmd, error, times = 1) {
      const list = failures.get(cmd) ?? [];
      for (let i = 0; i < times; i += 1) list.push(error);
      failures.set(cmd, list);
    },
    hold(cmd) {
      held.add(cmd);
      holds.set(cmd, holds.get(cmd) ?? []);
      return {
        release() {
          held.delete(cmd);
          for (const resume of holds.get(cmd)?.splice(0) ?? []) resume();
        },
      };
    },
    callsOf(cmd) {
      return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    eventChannels() {
      return eventChannels.slice();
    },
    pushGatewayBatch(items) {
      const id = eventChannels[eventChannels.length - 1];
      if (id === undefined) throw new Error("no gateway event channel is registered");
      const index = channelIndex.get(id) ?? 0;
      channelIndex.set(id, index + 1);
      sendFrame(id, index, items);
    },
    sendFrame,
    emitEvent(event, payload) {
      for (const [id, l] of listeners) if (l.event === event) call(l.handler, { event, id, payload });
    },
    listenerCount(event) {
      let n = 0;
      for (const l of listeners.values()) if (l.event === event) n += 1;
      return n;
    },
    uninstall() {
      delete w.__PALVENOR_INTERNALS__;
    },
  };
}
