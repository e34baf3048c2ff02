// Scriptable terminals behind the fake native side, shaped like the real ones: a shell lives on
// the gateway, and each terminal_open is a terminal of its own (its own id and channel) attached
// to a shell. A reopen for the same host and chat attaches a new terminal to the chat's shell and
// replays its screen at its size; the terminal attached before loses its stream. Writes echo
// back as output. The test drives a terminal's channel by id (output, ready, exit, closed).
import type { FakeBridge } from "./fakeBridge";

export interface FakeTerminalRecord {
  id: number;
  hostId: string;
  chat: string | null;
  cwd: string | null;
  /** The shell's size. */
  cols: number;
  rows: number;
  writes: string[];
  resizes: Array<[number, number]>;
  closed: boolean;
  /** The terminal's stream ended (its shell exited, or the stream closed). */
  ended: boolean;
}

export interface FakeTerminals {
  /** When true, new terminals wait for `ready(id)` instead of announcing it at once. */
  holdReady: boolean;
  /** When false, writes are not echoed. */
  echo: boolean;
  list(): FakeTerminalRecord[];
  /** Output of the shell of terminal `id`, to the terminal attached to it now. */
  output(id: number, text: string): void;
  ready(id: number): void;
  /** The shell of terminal `id` exits. */
  exit(id: number, code: number): void;
  /** The stream of terminal `id` closes; its shell lives on. */
  closeStream(id: number, message: string): void;
}

interface Shell {
  hostId: string;
  chat: string | null;
  cols: number;
  rows: number;
  screen: string;
  exited: boolean;
  attached: number | null;
}

interface Terminal {
  id: number;
  cwd: string | null;
  shell: Shell;
  writes: string[];
  resizes: Array<[number, number]>;
  closed: boolean;
  ended: boolean;
  channel: number;
  index: number;
  /** Messages held until the terminal's first ones (its replay and ready) have gone. */
  held: unknown[] | null;
}

/** What the native side says when a terminal's stream ends under it. */
const takenOver = "connection to the machine was lost (the shell was attached elsewhere)";

export function installFakeTerminal(bridge: FakeBridge): FakeTerminals {
  const terminals = new Map<number, Terminal>();
  const shells: Shell[] = [];
  let next = 1;
  // A message on a terminal's channel; a closed or ended terminal gets none.
  const send = (t: Terminal | undefined, message: unknown, now = false) => {
    if (!t || t.closed || t.ended) return;
    if (t.held && !now) {
      t.held.push(message);
      return;
    }
    bridge.sendFrame(t.channel, t.index, message);
    t.index += 1;
    if (typeof message === "object" && message !== null && "type" in message && (message.type === "exit" || message.type === "closed")) {
      t.ended = true;
      if (t.shell.attached === t.id) t.shell.attached = null;
    }
  };
  const attachedTo = (shell: Shell) => (shell.attached === null ? undefined : terminals.get(shell.attached));
  const bytes = (text: string) => new TextEncoder().encode(text).buffer;
  const live = (id: unknown) => {
    const t = terminals.get(Number(id));
    return t && !t.closed && !t.ended ? t : undefined;
  };
  const api: FakeTerminals = {
    holdReady: false,
    echo: true,
    list: () =>
      [...terminals.values()].map((t) => ({
        id: t.id, hostId: t.shell.hostId, chat: t.shell.chat, cwd: t.cwd, cols: t.shell.cols, rows: t.shell.rows,
        writes: t.writes.slice(), resizes: t.resizes.slice(), closed: t.closed, ended: t.ended,
      })),
    output(id, text) {
      const shell = terminals.get(id)?.shell;
      if (!shell || shell.exited) return;
      shell.screen += text;
      send(attachedTo(shell), bytes(text));
    },
    ready: (id) => send(terminals.get(id), { type: "ready" }),
    exit(id, code) {
      const shell = terminals.get(id)?.shell;
      if (!shell || shell.exited) return;
      shell.exited = true;
      send(attachedTo(shell), { type: "exit", code });
    },
    closeStream: (id, message) => send(terminals.get(id), { type: "closed", message }),
  };
  bridge.handle("terminal_open", (args) => {
    const hostId = String(args.hostId);
    const chat = typeof args.chat === "string" ? args.chat : null;
    const previous = chat === null ? undefined : shells.find((s) => s.hostId === hostId && s.chat === chat && !s.exited);
    const shell = previous ?? { hostId, chat, cols: Number(args.cols), rows: Number(args.rows), screen: "", exited: false, attached: null };
    if (!previous) shells.push(shell);
    send(attachedTo(shell), { type: "closed", message: takenOver });
    const t: Terminal = {
      id: next++, cwd: typeof args.cwd === "string" ? args.cwd : null, shell, writes: [], resizes: [],
      closed: false, ended: false, channel: Number(String(args.onOutput).split(":")[1]), index: 0, held: [],
    };
    terminals.set(t.id, t);
    shell.attached = t.id;
    // What the terminal sees first, as the gateway had it when it attached; what comes later
    // follows, once the open has answered.
    if (!previous) shell.screen = "palvenor@host:~$ ";
    const first: unknown[] = previous ? [{ type: "restore", cols: shell.cols, rows: shell.rows }, bytes(shell.screen)] : [bytes(shell.screen)];
    setTimeout(() => {
      for (const m of first) send(t, m, true);
      if (!api.holdReady) send(t, { type: "ready" }, true);
      for (const m of t.held?.splice(0) ?? []) send(t, m, true);
      t.held = null;
    }, 0);
    return { id: t.id, shell: "bash" };
  });
  bridge.handle("terminal_write", (args) => {
    const t = live(args.id);
    if (!t) throw "terminal closed";
    const data = String(args.data);
    t.writes.push(data);
    if (api.echo) api.output(t.id, data.replace(/\r/g, "\r\n"));
    return null;
  });
  bridge.handle("terminal_resize", (args) => {
    const t = live(args.id);
    if (!t) throw "terminal closed";
    t.shell.cols = Number(args.cols);
    t.shell.rows = Number(args.rows);
    t.resizes.push([t.shell.cols, t.shell.rows]);
    return null;
  });
  bridge.handle("terminal_close", (args) => {
    const t = terminals.get(Number(args.id));
    if (t) {
      t.closed = true;
      if (t.shell.attached === t.id) t.shell.attached = null;
    }
    return null;
  });
  bridge.handle("terminal_end", (args) => {
    const t = live(args.id);
    if (!t) throw "terminal disconnected";
    setTimeout(() => api.exit(t.id, 0), 0);
    return null;
  });
  return api;
}
