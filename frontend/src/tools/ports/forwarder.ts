// The port forwarder's engine: the page's forwards to named machines (kept in step with their
// ports by the reconcile rule), the ports the user stopped, the local processes in the way, and
// the actions on them. Made once; started by the ports engine where the native side forwards
// ports (never in the Windows shell, whose forwarder refuses every command).
import { createStore } from "zustand/vanilla";
import { portsClaim, portsClose, portsHolders, portsList, portsOpen, portsSetMachines, type NetMachine } from "../../bridge/commands";
import { platform } from "../../bridge/platform";
import { openExternal } from "../../bridge/links";
import { portsStore } from "./portsRuntime";
import { errorText, memberOf } from "../../gateway/model/errors";
import { labelOfHost } from "../../machines/model";
import { handOverPendingPairings } from "../../machines";
import { hostsNow } from "../../machines";
import { keys } from "../../storage/keys";
import { readJson, writeJson } from "../../storage/storage";
import { ignorePort, portPrefsStore } from "../../stores/portPrefs";
import { toast } from "../../ui/toasts";
import { forwardKey, reconcileHost, type Forward, type Holder, type PortRecord, type Stopped } from "./model/forwards";
import { savedOriginsFromBare, savedOriginsOf } from "./model/savedOrigins";

interface ForwarderState {
  forwards: Readonly<Record<string, Forward>>;
  /** Host id → remote port → the stop. */
  stopped: Readonly<Record<string, Readonly<Record<number, Stopped>>>>;
  holders: Readonly<Record<number, Holder>>;
  /** Keys (host and remote port) with an operation in flight. */
  busy: ReadonlySet<string>;
}

export const forwarderStore = createStore<ForwarderState>(() => ({ forwards: {}, stopped: {}, holders: {}, busy: new Set() }));

const reconcileEveryMs = 5_000;
const refreshEveryMs = 2_000;

const get = () => forwarderStore.getState();
const set = (patch: Partial<ForwarderState>) => forwarderStore.setState(patch);

function setForward(f: Forward): void {
  set({ forwards: { ...get().forwards, [forwardKey(f.hostId, f.remote)]: f } });
}
function dropForward(hostId: string, remote: number): void {
  const { [forwardKey(hostId, remote)]: _gone, ...rest } = get().forwards;
  set({ forwards: rest });
}
function setBusy(keysOf: string[], on: boolean): void {
  const busy = new Set(get().busy);
  for (const k of keysOf) {
    if (on) busy.add(k);
    else busy.delete(k);
  }
  set({ busy });
}

const hostForwards = (hostId: string) => Object.values(get().forwards).filter((f) => f.hostId === hostId);
const portInfo = (hostId: string, remote: number): PortRecord | null => portsStore.getState().entries[hostId]?.ports?.find((p) => p.port === remote) ?? null;
const closeQuietly = (id: string) => (id === "" ? Promise.resolve() : portsClose(id).catch(() => {}));

// Port operations wait until the forwarder knows the named machines.
let machinesSent: Promise<void> = Promise.resolve();

/** Tells the forwarder which machines it may forward from; forwards and stops of others go. */
export function sendMachines(machines: NetMachine[]): Promise<void> {
  const named = new Set(machines.map((m) => m.host_id));
  set({
    forwards: Object.fromEntries(Object.entries(get().forwards).filter(([, f]) => named.has(f.hostId))),
    stopped: Object.fromEntries(Object.entries(get().stopped).filter(([h]) => named.has(h))),
  });
  machinesSent = handOverPendingPairings().then(() => portsSetMachines(machines)).catch((err: unknown) => console.warn("ports_set_machines failed", errorText(err)));
  return machinesSent;
}

// ---------------------------------------------------------------------------------------------

/** Applies the reconcile rule to one machine: closes what it closes, opens what it opens. */
export function reconcile(hostId: string, now = Date.now()): void {
  const entry = portsStore.getState().entries[hostId];
  const mode = entry?.mode ?? "unavailable";
  const prefs = portPrefsStore.getState();
  const busy = new Set([...get().busy].filter((k) => k.startsWith(`${hostId} `)).map((k) => Number(k.slice(hostId.length + 1))));
  const r = reconcileHost({
    mode,
    ports: entry?.ports ?? null,
    forwards: hostForwards(hostId),
    stopped: get().stopped[hostId] ?? {},
    autoForward: prefs.autoForward && mode === "forward",
    ignored: prefs.ignored[hostId] ?? [],
    busy,
    now,
  });
  const others = Object.fromEntries(Object.entries(get().forwards).filter(([, f]) => f.hostId !== hostId));
  set({
    forwards: { ...others, ...Object.fromEntries(r.forwards.map((f) => [forwardKey(hostId, f.remote), f])) },
    stopped: { ...get().stopped, [hostId]: r.stopped },
  });
  for (const f of r.closed) void closeQuietly(f.id);
  for (const p of r.open) void openAutomatically(hostId, p);
}

function reconcileAll(): void {
  const hosts = new Set([...Object.keys(portsStore.getState().entries), ...Object.values(get().forwards).map((f) => f.hostId)]);
  for (const h of hosts) reconcile(h);
}

async function openAutomatically(hostId: string, p: PortRecord): Promise<void> {
  const key = forwardKey(hostId, p.port);
  setBusy([key], true);
  try {
    await machinesSent;
    const now = Date.now();
    const base = { hostId, remote: p.port, origin: "auto" as const, goneSince: null, connections: 0, sessionId: p.session_id, openedAt: now };
    try {
      const opened = await openOn(hostId, p.port, p.port, true);
      setForward({ ...base, ...opened, error: null });
      const name = labelOfHost(hostId, hostsNow());
      const what = p.command || p.process;
      const url = `http://localhost:${opened.local}`;
      toast(`localhost:${opened.local} → ${name}${what ? ` · ${what}` : ""}`, { label: "Open", onClick: () => void openExternal(url) });
    } catch (err) {
      setForward({ ...base, id: "", local: p.port, error: errorText(err) });
    }
  } finally {
    setBusy([key], false);
    reconcile(hostId);
  }
}

async function openOn(hostId: string, remote: number, local: number, fallback: boolean): Promise<{ id: string; local: number }> {
  const r = await portsOpen<unknown>(hostId, remote, local, fallback);
  const id = memberOf(r, "id");
  const at = memberOf(r, "local");
  if (typeof id !== "string" || id === "") throw new Error("The port forwarder gave no forward.");
  return { id, local: typeof at === "number" && Number.isInteger(at) ? at : local };
}

// ---------------------------------------------------------------------------------------------

/** Forwards a port by hand, on `local` (else the same number, falling back when it is taken). */
export async function forwardPort(hostId: string, remote: number, local?: number): Promise<void> {
  const key = forwardKey(hostId, remote);
  const existing = get().forwards[key];
  if (existing && existing.id !== "") {
    if (local !== undefined && local !== existing.local) await changeLocalPort(hostId, remote, local);
    return;
  }
  if (get().busy.has(key)) throw new Error(`Port ${remote} is already being forwarded.`);
  setBusy([key], true);
  try {
    await machinesSent;
    const info = portInfo(hostId, remote);
    const base = { hostId, remote, origin: "manual" as const, goneSince: null, connections: 0, sessionId: info?.session_id ?? existing?.sessionId ?? null, openedAt: Date.now() };
    try {
      const opened = await openOn(hostId, remote, local ?? remote, local === undefined);
      setForward({ ...base, ...opened, error: null });
    } catch (err) {
      setForward({ ...base, id: "", local: local ?? remote, error: errorText(err) });
      throw err;
    } finally {
      const { [remote]: _was, ...rest } = get().stopped[hostId] ?? {};
      set({ stopped: { ...get().stopped, [hostId]: rest } });
    }
  } finally {
    setBusy([key], false);
    reconcile(hostId);
  }
}

export async function stopForwarding(hostId: string, remote: number): Promise<void> {
  const f = get().forwards[forwardKey(hostId, remote)];
  const info = portInfo(hostId, remote);
  const live = info?.reachable ? info : null;
  set({ stopped: { ...get().stopped, [hostId]: { ...(get().stopped[hostId] ?? {}), [remote]: { pid: live?.pid ?? null, goneSince: live ? null : Date.now() } } } });
  dropForward(hostId, remote);
  if (f) await closeQuietly(f.id);
  reconcile(hostId);
}

/** Moves a forward to another local port; a forward already there takes this one's old place. */
export async function changeLocalPort(hostId: string, remote: number, local: number): Promise<void> {
  const key = forwardKey(hostId, remote);
  const f = get().forwards[key];
  if (!f) return forwardPort(hostId, remote, local);
  if (f.local === local) return;
  const displaced = Object.values(get().forwards).find((o) => o !== f && o.id !== "" && o.local === local) ?? null;
  const lock = displaced ? [key, forwardKey(displaced.hostId, displaced.remote)] : [key];
  setBusy(lock, true);
  try {
    await machinesSent;
    if (displaced) {
      await closeQuietly(displaced.id);
      dropForward(displaced.hostId, displaced.remote);
    }
    let opened: { id: string; local: number };
    try {
      opened = await openOn(hostId, remote, local, false);
    } catch (err) {
      if (displaced) await reopen(displaced, displaced.local);
      throw err;
    }
    setForward({ ...f, ...opened, error: null });
    await closeQuietly(f.id);
    // The swap: the displaced forward goes to its own port number, which is now free.
    if (displaced) await reopen(displaced, displaced.remote);
  } finally {
    setBusy(lock, false);
    reconcile(hostId);
    if (displaced && displaced.hostId !== hostId) reconcile(displaced.hostId);
  }
}

async function reopen(f: Forward, local: number): Promise<void> {
  try {
    const opened = await openOn(f.hostId, f.remote, local, false);
    setForward({ ...f, ...opened, error: null });
  } catch (err) {
    setForward({ ...f, id: "", local, error: errorText(err) });
  }
}

/** Ends the local process that holds a port, then forwards there. */
export async function claim(hostId: string, remote: number, holder: Holder): Promise<void> {
  await portsClaim(holder.port, holder.pid);
  const f = get().forwards[forwardKey(hostId, remote)];
  try {
    if (f && f.id === "") {
      dropForward(hostId, remote);
      await forwardPort(hostId, remote, holder.port);
    } else if (f) await changeLocalPort(hostId, remote, holder.port);
    else await forwardPort(hostId, remote, holder.port);
  } finally {
    await refreshHolders();
  }
}

export async function neverForward(hostId: string, remote: number): Promise<void> {
  ignorePort(hostId, remote);
  if (get().forwards[forwardKey(hostId, remote)]) await stopForwarding(hostId, remote);
}

// ---------------------------------------------------------------------------------------------

/** Takes the forwarder's view of the forwards; at start, adopts the ones the page doesn't know. */
export async function refreshForwarder(adopt: boolean): Promise<void> {
  const started = Date.now();
  let listed: unknown;
  try {
    listed = await portsList<unknown>();
  } catch (err) {
    console.warn("ports_list failed", errorText(err));
    return;
  }
  const items = (Array.isArray(listed) ? listed : []).flatMap((x) => {
    const id = memberOf(x, "id"), hostId = memberOf(x, "host_id"), remote = memberOf(x, "remote"), local = memberOf(x, "local");
    if (typeof id !== "string" || id === "" || typeof hostId !== "string" || !isPort(remote) || !isPort(local)) return [];
    const connections = memberOf(x, "connections");
    const lastError = memberOf(x, "last_error");
    return [{ id, hostId, remote, local, connections: typeof connections === "number" ? connections : 0, error: typeof lastError === "string" && lastError !== "" ? lastError : null }];
  });
  const byId = new Map(items.map((i) => [i.id, i]));
  const forwards: Record<string, Forward> = {};
  for (const [key, f] of Object.entries(get().forwards)) {
    if (f.id === "") {
      forwards[key] = f;
      continue;
    }
    const seen = byId.get(f.id);
    if (seen) forwards[key] = { ...f, connections: seen.connections, error: seen.error, local: seen.local };
    else if (f.openedAt > started) forwards[key] = f;
  }
  if (adopt) {
    const saved = savedOriginsFromBare(readJson(keys.portForwards, "session"));
    const known = new Set(Object.values(forwards).map((f) => f.id));
    for (const i of items) {
      const key = forwardKey(i.hostId, i.remote);
      if (known.has(i.id) || forwards[key]) continue;
      const s = saved[i.id];
      forwards[key] = { ...i, origin: s?.origin ?? "auto", sessionId: s?.sessionId ?? null, goneSince: null, openedAt: started };
    }
  }
  set({ forwards });
  await refreshHolders();
}

const isPort = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 1 && v <= 65535;

/** Asks who listens on the ports the forwards use here; not on phones. */
async function refreshHolders(): Promise<void> {
  if (platform().phone) return;
  const ports = new Set<number>();
  for (const f of Object.values(get().forwards)) {
    if (f.id !== "") ports.add(f.local);
    if (f.id === "" || f.local !== f.remote) ports.add(f.remote);
  }
  if (ports.size === 0) {
    if (Object.keys(get().holders).length > 0) set({ holders: {} });
    return;
  }
  let answer: unknown;
  try {
    answer = await portsHolders<unknown>([...ports].sort((a, b) => a - b));
  } catch (err) {
    console.warn("ports_holders failed", errorText(err));
    return;
  }
  const next: Record<number, Holder> = {};
  for (const h of Array.isArray(answer) ? answer : []) {
    const port = memberOf(h, "port"), pid = memberOf(h, "pid"), process = memberOf(h, "process"), command = memberOf(h, "command");
    if (!isPort(port) || typeof pid !== "number" || port in next) continue;
    next[port] = { port, pid, process: typeof process === "string" ? process : "", command: typeof command === "string" ? command : "" };
  }
  const before = get().holders;
  const changed = Object.keys(next).length !== Object.keys(before).length || Object.values(next).some((h) => before[h.port]?.pid !== h.pid || before[h.port]?.command !== h.command);
  if (changed) set({ holders: next });
}

// ---------------------------------------------------------------------------------------------

/** Runs the engine: reconciles on every change of ports, forwards and preferences and every 5 s,
 * refreshes from the forwarder every 2 s while any forward exists, and keeps the saved origins. */
export function startForwarder(): () => void {
  let savedText = "";
  const saveOrigins = () => {
    const text = JSON.stringify(savedOriginsOf(Object.values(get().forwards)));
    if (text === savedText) return;
    savedText = text;
    writeJson(keys.portForwards, JSON.parse(text), "session");
  };
  const unPorts = portsStore.subscribe((s, before) => {
    for (const [host, e] of Object.entries(s.entries)) if (before.entries[host] !== e) reconcile(host);
  });
  const unPrefs = portPrefsStore.subscribe(reconcileAll);
  const unForwards = forwarderStore.subscribe((s, before) => {
    if (s.forwards !== before.forwards) saveOrigins();
  });
  const everyReconcile = setInterval(reconcileAll, reconcileEveryMs);
  const everyRefresh = setInterval(() => {
    if (Object.keys(get().forwards).length > 0) void refreshForwarder(false);
  }, refreshEveryMs);
  void refreshForwarder(true);
  return () => {
    unPorts();
    unPrefs();
    unForwards();
    clearInterval(everyReconcile);
    clearInterval(everyRefresh);
  };
}
