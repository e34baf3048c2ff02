// React bindings of the chat fleet: rows for the sidebar and the screens, and starting a chat.
import { useSyncExternalStore } from "react";
import type { Json } from "./model/json";
import type { FleetModel } from "./fleet";
import { fleetEngine } from "./fleetRuntime";

const emptyFleet: FleetModel = {
  liveRows: [], fleetRows: [], archivedRows: [], pendingConversations: { entries: [], rows: [] }, sidebarRows: [],
  incompatibleHosts: [], keptProjects: [], projectLabels: new Map(),
};

/** A part of the fleet model; re-renders only when the picked value changes identity. */
export function useFleet<T>(pick: (m: FleetModel) => T): T {
  const e = fleetEngine();
  return useSyncExternalStore(
    (cb) => (e ? e.store.subscribe(cb) : () => {}),
    () => pick(e ? e.store.getState() : emptyFleet),
  );
}

/** Starts a chat: a stand-in row at once, then `session.create` and the first prompt. */
export function startChat(hostId: string, origin: string, params: Json & { workspace_path: string; content: unknown[] }) {
  const e = fleetEngine();
  if (!e) return Promise.reject(new Error("The chat list is not running yet."));
  return e.startChat(hostId, origin, params);
}
