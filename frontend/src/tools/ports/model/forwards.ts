// The port forwards of the page and the rule that keeps one machine's forwards in step with its
// listening ports: automatic forwards follow the agents' servers (closed once a server has been
// gone a minute, when automatic forwarding is off or the port is never to be forwarded), a port
// the user stopped stays unforwarded until another process serves it, and agents' new servers
// are opened.

/** How a machine's ports are reached: forwarded here, this computer's own, or not known. */
export type PortMode = "direct" | "forward" | "unavailable";

/** One listening port of a machine, as `port.list` reports it. */
export interface PortRecord {
  port: number;
  reachable: boolean;
  addrs: string[];
  kind: string;
  session_id: string | null;
  pid: number | null;
  process: string;
  command: string;
  cwd: string;
  ignored: boolean;
}

export interface Forward {
  /** The forwarder's id; empty when opening failed. */
  id: string;
  hostId: string;
  remote: number;
  local: number;
  origin: "auto" | "manual";
  goneSince: number | null;
  connections: number;
  error: string | null;
  sessionId: string | null;
  openedAt: number;
}

/** A port the user stopped forwarding: the process that served it then, and since when it is gone. */
export interface Stopped {
  pid: number | null;
  goneSince: number | null;
}

/** A local process that listens on a localhost port. */
export interface Holder {
  port: number;
  pid: number;
  process: string;
  command: string;
}

export const goneLimitMs = 60_000;

export const forwardKey = (hostId: string, remote: number) => `${hostId} ${remote}`;

export interface ReconcileInput {
  mode: PortMode;
  ports: readonly PortRecord[] | null;
  forwards: readonly Forward[];
  stopped: Readonly<Record<number, Stopped>>;
  /** The preference, already combined with the mode. */
  autoForward: boolean;
  ignored: readonly number[];
  /** Remote ports with an operation in flight. */
  busy: ReadonlySet<number>;
  now: number;
}

interface Reconciled {
  forwards: Forward[];
  closed: Forward[];
  stopped: Record<number, Stopped>;
  /** Agents' ports to forward automatically. */
  open: PortRecord[];
}

const reachableAt = (ports: readonly PortRecord[] | null, port: number) => ports?.find((p) => p.port === port && p.reachable) ?? null;

export function reconcileHost(i: ReconcileInput): Reconciled {
  // Only a forwarded machine's ports say anything about forwards.
  const known = i.mode === "forward" ? i.ports : null;
  const isIgnored = (port: number) => i.ignored.includes(port);
  const forwards: Forward[] = [];
  const closed: Forward[] = [];
  for (const f of i.forwards) {
    if (i.busy.has(f.remote)) {
      forwards.push(f);
      continue;
    }
    const reachable = reachableAt(known, f.remote);
    const live = reachable && (f.origin !== "auto" || reachable.kind === "agent") ? reachable : null;
    const goneSince = live ? null : (f.goneSince ?? i.now);
    const close =
      f.origin === "auto" &&
      ((goneSince !== null && i.now - goneSince >= goneLimitMs) || !i.autoForward || isIgnored(f.remote) || live?.ignored === true || (f.id === "" && !live));
    if (close) closed.push(f);
    else forwards.push({ ...f, goneSince, sessionId: live?.session_id ?? f.sessionId });
  }
  const stopped: Record<number, Stopped> = {};
  for (const [key, s] of Object.entries(i.stopped)) {
    const port = Number(key);
    if (s.goneSince !== null && i.now - s.goneSince >= goneLimitMs) continue;
    const serving = reachableAt(known, port);
    if (!serving) stopped[port] = { pid: s.pid, goneSince: s.goneSince ?? i.now };
    else if (s.pid === null || serving.pid === s.pid) stopped[port] = { pid: serving.pid, goneSince: null };
    // A different process serves it: the stop is over.
  }
  const open: PortRecord[] = [];
  if (i.autoForward && known) {
    const forwarded = new Set(forwards.map((f) => f.remote));
    for (const p of known) {
      if (!p.reachable || p.kind !== "agent" || p.ignored || isIgnored(p.port)) continue;
      if (p.port in stopped || forwarded.has(p.port) || i.busy.has(p.port)) continue;
      open.push(p);
    }
  }
  return { forwards, closed, stopped, open };
}
