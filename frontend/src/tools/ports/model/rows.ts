// What the ports section shows for one machine: a row per remote port (from its listening ports
// and its forwards), each row's forward state and the local processes in its way, and the
// row's status: a tone, a short text and the detail behind it.
import type { Forward, Holder, PortMode, PortRecord } from "./forwards";

export interface RowForward {
  id: string;
  local: number;
  origin: "auto" | "manual";
  state: "active" | "waiting" | "error";
  error: string | null;
  connections: number;
  swappable: boolean;
  shadowedBy: Holder | null;
  blockedBy: Holder | null;
}

export interface PortRow {
  remote: number;
  info: PortRecord | null;
  forward: RowForward | null;
  stopped: boolean;
  sessionId: string | null;
}

export interface RowsInput {
  ports: readonly PortRecord[] | null;
  /** This machine's forwards. */
  forwards: readonly Forward[];
  /** Every forward of the page, for the ports they listen on here. */
  allForwards: readonly Forward[];
  stopped: ReadonlySet<number>;
  holders: Readonly<Record<number, Holder>>;
}

function rowForward(f: Forward, all: readonly Forward[], holders: Readonly<Record<number, Holder>>): RowForward {
  const hasId = f.id !== "";
  const state = !hasId || f.error !== null ? "error" : f.goneSince !== null ? "waiting" : "active";
  return {
    id: f.id,
    local: f.local,
    origin: f.origin,
    state,
    error: f.error,
    connections: f.connections,
    swappable: hasId && f.local !== f.remote && all.some((o) => o !== f && o.id !== "" && o.local === f.remote),
    shadowedBy: hasId ? (holders[f.local] ?? null) : null,
    blockedBy: !hasId || f.local !== f.remote ? (holders[f.remote] ?? null) : null,
  };
}

export function portRows(i: RowsInput): PortRow[] {
  const byPort = new Map<number, PortRow>();
  for (const p of i.ports ?? []) byPort.set(p.port, { remote: p.port, info: p, forward: null, stopped: i.stopped.has(p.port), sessionId: p.session_id });
  for (const f of i.forwards) {
    const row = byPort.get(f.remote) ?? { remote: f.remote, info: null, forward: null, stopped: false, sessionId: f.sessionId };
    byPort.set(f.remote, { ...row, forward: rowForward(f, i.allForwards, i.holders), sessionId: row.sessionId ?? f.sessionId });
  }
  return [...byPort.values()].filter((r) => r.forward !== null || !r.info?.ignored).sort((a, b) => a.remote - b.remote);
}

export type Tone = "green" | "orange" | "red" | "muted";

interface RowStatus {
  tone: Tone;
  text: string | null;
  detail: string | null;
}

export const holderText = (h: Holder) => `${h.process || "another program"} (pid ${h.pid})`;

const unreachable = (info: PortRecord): RowStatus => ({
  tone: "orange",
  text: "unreachable",
  detail: `Bound to ${info.addrs.length > 0 ? info.addrs.join(", ") : "a non-loopback address"} only: localhost doesn't reach it`,
});

export function rowStatus(row: PortRow, mode: PortMode, ignored: readonly number[]): RowStatus {
  const { remote, info, forward: f } = row;
  if (mode === "direct") {
    if (!info) return { tone: "muted", text: "closed", detail: null };
    return info.reachable ? { tone: "green", text: null, detail: null } : unreachable(info);
  }
  if (f) {
    if (f.id === "" && f.blockedBy) return { tone: "red", text: "taken", detail: `Not forwarded: ${holderText(f.blockedBy)} holds localhost:${remote}` };
    if (f.state === "error") return { tone: "red", text: f.error ?? "failed", detail: f.error };
    if (f.shadowedBy) return { tone: "red", text: "port shared", detail: `${holderText(f.shadowedBy)} also listens on localhost:${f.local}, so two servers answer there` };
    if (f.state === "waiting") return { tone: "orange", text: "waiting", detail: "The server stopped; the forward waits for it to come back" };
    if (f.local !== remote) {
      const why = f.blockedBy ? `${holderText(f.blockedBy)} holds localhost:${remote}` : `OAuth callbacks to :${remote} won't reach it`;
      return { tone: f.blockedBy ? "red" : "orange", text: "taken", detail: `On localhost:${f.local}, not ${remote}: ${why}` };
    }
    return { tone: "green", text: null, detail: null };
  }
  if (info && !info.reachable) return unreachable(info);
  if (ignored.includes(remote)) return { tone: "muted", text: "never forwarded", detail: "Options → Machines lists it" };
  if (row.stopped) return { tone: "muted", text: "stopped", detail: null };
  return { tone: "muted", text: info ? "not forwarded" : "closed", detail: null };
}

/** The address a row opens: its own port in direct mode, the forward's local port once open. */
export function rowUrl(row: PortRow, mode: PortMode): string | null {
  if (mode === "direct") return row.info ? `http://localhost:${row.remote}` : null;
  return row.forward && row.forward.id !== "" ? `http://localhost:${row.forward.local}` : null;
}

/** A port as typed: 1 to 5 digits within 1–65535, else null. */
export function typedPort(text: string): number | null {
  const t = text.trim();
  if (!/^\d{1,5}$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}
