// The page-wide host connection store: connection records, compatibility, unblock counters
// and last-seen times (the only part saved).
import { createStore } from "zustand/vanilla";
import { readLastSeen, writeLastSeen } from "../storage/records";
import { healthOf, updateConnection, type ConnectionRecord, type Health } from "./model/hostConnection";

export interface HostConnectionState {
  conn: Record<string, ConnectionRecord>;
  compat: Record<string, unknown>;
  unblockCount: Record<string, number>;
  lastSeen: Record<string, number>;
}

export const hostConnectionStore = createStore<HostConnectionState>(() => ({
  conn: {},
  compat: {},
  unblockCount: {},
  lastSeen: {},
}));

// When each host's last-seen time was last written: saves happen at most every 15 s per host
// however often its updates come.
const lastSavedAt = new Map<string, number>();

/** The start state of a page load: no connections yet, the stored last-seen times. */
export function loadHostConnections(): void {
  lastSavedAt.clear();
  hostConnectionStore.setState({ conn: {}, compat: {}, unblockCount: {}, lastSeen: readLastSeen() });
}

const upListeners = new Set<(host: string) => void>();

/** Called whenever a host becomes up (connected and healthy). */
export function onHostUp(cb: (host: string) => void): () => void {
  upListeners.add(cb);
  return () => upListeners.delete(cb);
}

export function updateHostConnection(host: string, change: Partial<ConnectionRecord>, nowMs = Date.now()): void {
  const s = hostConnectionStore.getState();
  const current = s.conn[host];
  const before = healthOf(current);
  const u = updateConnection(current, change, lastSavedAt.get(host), nowMs);
  const conn = { ...s.conn, [host]: u.record };
  if (u.lastSeen === undefined) {
    hostConnectionStore.setState({ conn });
  } else {
    const lastSeen = { ...s.lastSeen, [host]: u.lastSeen };
    if (u.save) {
      writeLastSeen(lastSeen);
      lastSavedAt.set(host, nowMs);
    }
    hostConnectionStore.setState({ conn, lastSeen });
  }
  if (before !== "up" && healthOf(u.record) === "up") for (const cb of [...upListeners]) cb(host);
}

export function setHostCompat(host: string, record: unknown): void {
  const s = hostConnectionStore.getState();
  hostConnectionStore.setState({ compat: { ...s.compat, [host]: record } });
}

export function removeHost(host: string): void {
  const s = hostConnectionStore.getState();
  const drop = <T>(m: Record<string, T>) => Object.fromEntries(Object.entries(m).filter(([k]) => k !== host));
  const lastSeen = drop(s.lastSeen);
  writeLastSeen(lastSeen);
  lastSavedAt.delete(host);
  hostConnectionStore.setState({ conn: drop(s.conn), compat: drop(s.compat), lastSeen });
}

export function raiseUnblockCount(host: string): void {
  const s = hostConnectionStore.getState();
  hostConnectionStore.setState({ unblockCount: { ...s.unblockCount, [host]: (s.unblockCount[host] ?? 0) + 1 } });
}

export const hostRecord = (host: string) => hostConnectionStore.getState().conn[host];
export const hostHealth = (host: string): Health => healthOf(hostRecord(host));
export const hostIsUp = (host: string): boolean => hostHealth(host) === "up";
