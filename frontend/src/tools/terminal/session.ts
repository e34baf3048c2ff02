// The terminal session handle: the page's only user of the terminal commands. Keystrokes typed
// while one write travels go out together in the next write, in order.
import { terminalClose, terminalEnd, terminalOpen, terminalResize, terminalWrite } from "../../bridge/commands";

export type ControlMessage = { type: "ready" } | { type: "restore"; cols: number; rows: number };
export type EndMessage = { type: string; code?: unknown; message?: unknown };

interface SessionCallbacks {
  onBytes(bytes: Uint8Array): void;
  onEnd(end: EndMessage): void;
  onControl(control: ControlMessage): void;
}

export interface TerminalSession {
  readonly id: number;
  readonly shell: string;
  readonly closed: boolean;
  write(data: string): void;
  resize(cols: number, rows: number): void;
  close(): void;
  end(): Promise<void>;
}

const disconnectedText = "Terminal is disconnected";

// The largest screen a replay may ask for: far beyond any window, and small enough that the
// emulator's buffer stays a few megabytes whatever size a gateway reports.
const maxRestoreCols = 1000;
const maxRestoreRows = 500;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export async function openTerminal(a: {
  hostId: string;
  chat: string | null;
  cols: number;
  rows: number;
  cwd?: string | null;
  callbacks: SessionCallbacks;
}): Promise<TerminalSession> {
  let closed = false;
  const dispatch = (message: unknown) => {
    if (closed) return;
    if (message instanceof ArrayBuffer) a.callbacks.onBytes(new Uint8Array(message));
    else if (ArrayBuffer.isView(message)) a.callbacks.onBytes(new Uint8Array(message.buffer, message.byteOffset, message.byteLength));
    else if (isRecord(message)) {
      if (message.type === "ready") a.callbacks.onControl({ type: "ready" });
      else if (message.type === "restore") {
        const cols = Number(message.cols);
        const rows = Number(message.rows);
        if (Number.isInteger(cols) && Number.isInteger(rows) && cols > 0 && rows > 0) {
          a.callbacks.onControl({ type: "restore", cols: Math.min(cols, maxRestoreCols), rows: Math.min(rows, maxRestoreRows) });
        }
      } else a.callbacks.onEnd({ type: String(message.type), code: message.code, message: message.message });
    }
  };
  const reply = await terminalOpen({ hostId: a.hostId, cols: a.cols, rows: a.rows, onOutput: dispatch, chat: a.chat, cwd: a.cwd ?? null });
  const id = reply.id;
  let pending = "";
  let inFlight = false;

  const flush = async () => {
    inFlight = true;
    try {
      while (pending !== "" && !closed) {
        const data = pending;
        pending = "";
        await terminalWrite(id, data);
      }
    } finally {
      inFlight = false;
    }
  };

  return {
    id,
    shell: reply.shell,
    get closed() {
      return closed;
    },
    write(data) {
      if (closed || data === "") return;
      pending += data;
      if (!inFlight) void flush();
    },
    resize(cols, rows) {
      if (closed) return;
      void terminalResize(id, cols, rows);
    },
    close() {
      if (closed) return;
      closed = true;
      pending = "";
      void terminalClose(id);
    },
    async end() {
      if (closed) throw new Error(disconnectedText);
      pending = "";
      await terminalEnd(id);
    },
  };
}
