// The per-machine connection record as the gateway events produce it, and what the screens
// derive from it.

export interface ConnectionRecord {
  connected: boolean;
  healthy?: boolean;
  [key: string]: unknown;
}

export type Health = "up" | "unhealthy" | "offline";

export const healthLabels: Record<Health, string> = { up: "connected", unhealthy: "unhealthy", offline: "offline" };

export function healthOf(r: ConnectionRecord | undefined): Health {
  if (!r || !r.connected) return "offline";
  return r.healthy === false ? "unhealthy" : "up";
}

const lastSeenSaveEveryMs = 15_000;

interface ConnectionUpdate {
  record: ConnectionRecord;
  /** The new last-seen time, when the host is or was connected. */
  lastSeen?: number;
  /** Whether the whole last-seen map should be saved now. */
  save: boolean;
}

export function updateConnection(
  current: ConnectionRecord | undefined,
  change: Partial<ConnectionRecord>,
  /** When this host's last-seen time was last saved in this page load, if ever. */
  previousSave: number | undefined,
  nowMs: number,
): ConnectionUpdate {
  const record: ConnectionRecord = { connected: false, ...current, ...change };
  if (!current?.connected && !record.connected) return { record, save: false };
  const save = !record.connected || previousSave === undefined || nowMs - previousSave >= lastSeenSaveEveryMs;
  return { record, lastSeen: nowMs, save };
}
