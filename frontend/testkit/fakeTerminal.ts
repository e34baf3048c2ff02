// Scriptable terminals behind the fake native side: terminal_open gives a terminal whose
// channel the test drives (output, ready, restore, exit, closed); writes echo back as output.
// A reopen for the same host and chat re-attaches and replays the old screen at its old size.
import type { FakeBridge } from "./fakeBridge";

export interface FakeTerminalRecord {
  id: number;
  hostId: string;
  chat: string | null;
  cwd: string | null;
  cols: number;
  rows: number;
  writes: string[];
  resizes: Array<[number, number]>;
  closed: boolean;
  ended: boolean;
}

export interface FakeTerminals {
  /** When true, new terminals wait for `ready(id)` instead of announcing it at once. */
  holdReady: boolean;
  /** When false, writes are not echoed. */
  echo: boolean;
  list(): FakeTerminalRecord[];
  output(id: number, text: string): void;
  ready(id: number): void;
  exit(id: number, code: number): void;
  closeStream(id: number, message: string): void;
}

export function installFakeTerminal(bridge: FakeBridge): FakeTerminals {
  const records = new Map<number, FakeTerminalRecord & { channel: number; index: number; screen: string }>();
  let next = 1;
  const send = (id: number, message: unknown) => {
    const r = records.get(id);
    if (!r) return;
    bridge.sendFrame(r.channel, r.index, message);
    r.index += 1;
  };
  const bytes = (text: string) => new TextEncoder().encode(text).buffer;
  const api: FakeTerminals = {
    holdReady: false,
    echo: true,
    list: () => [...records.values()].map((r) => ({ ...r, writes: r.writes.slice(), resizes: r.resizes.slice() })),
    output(id, text) {
      const r = records.get(id);
      if (!r) return;
      r.screen += text;
      send(id, bytes(text));
    },
    ready: (id) => send(id, { type: "ready" }),
    exit(id, code) {
      const r = records.get(id);
      if (r) r.ended = true;
      send(id, { type: "exit", code });
    },
    closeStream(id, message) {
      const r = records.get(id);
      if (r) r.ended = true;
      send(id, { type: "closed", message });
    },
  };
  bridge.handle("terminal_open", (args) => {
    const channel = Number(String(args.onOutput).split(":")[1]);
    const hostId = String(args.hostId);
    const chat = typeof args.chat === "string" ? args.chat : null;
    const cols = Number(args.cols);
    const rows = Number(args.rows);
    const previous = chat === null ? undefined : [...records.values()].find((r) => r.hostId === hostId && r.chat === chat && !r.ended);
    if (previous) {
      previous.channel = channel;
      previous.index = 0;
      previous.closed = false;
      const id = previous.id;
      setTimeout(() => {
        send(id, { type: "restore", cols: previous.cols, rows: previous.rows });
        send(id, bytes(previous.screen));
        if (!api.holdReady) send(id, { type: "ready" });
      }, 0);
      return { id, shell: "bash" };
    }
    const id = next++;
    records.set(id, {
      id, hostId, chat, cwd: typeof args.cwd === "string" ? args.cwd : null, cols, rows,
      writes: [], resizes: [], closed: false, ended: false, channel, index: 0, screen: "",
    });
    setTimeout(() => {
      api.output(id, "palvenor@host:~$ ");
      if (!api.holdReady) send(id, { type: "ready" });
    }, 0);
    return { id, shell: "bash" };
  });
  bridge.handle("terminal_write", (args) => {
    const r = records.get(Number(args.id));
    if (!r || r.closed) throw "Terminal is not open.";
    const data = String(args.data);
    r.writes.push(data);
    if (api.echo) api.output(r.id, data.replace(/\r/g, "\r\n"));
    return null;
  });
  bridge.handle("terminal_resize", (args) => {
    const r = records.get(Number(args.id));
    if (r) {
      r.cols = Number(args.cols);
      r.rows = Number(args.rows);
      r.resizes.push([r.cols, r.rows]);
    }
    return null;
  });
  bridge.handle("terminal_close", (args) => {
    const r = records.get(Number(args.id));
    if (r) r.closed = true;
    return null;
  });
  bridge.handle("terminal_end", (args) => {
    const id = Number(args.id);
    setTimeout(() => api.exit(id, 0), 0);
    return null;
  });
  return api;
}
