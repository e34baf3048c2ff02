// React bindings of the chat fleet: rows for the sidebar and the screens, and starting a chat.
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import type { Json } from "./model/json";
import { emptyModel, type FleetModel } from "./fleet";
import { fleetEngine } from "./fleetRuntime";

// What is read before the engine runs: an empty fleet that never changes.
const emptyFleet = createStore<FleetModel>(() => emptyModel);

/** A part of the fleet model; re-renders only when the picked value changes identity. */
export function useFleet<T>(pick: (m: FleetModel) => T): T {
  return useStore(fleetEngine()?.store ?? emptyFleet, pick);
}

/** Starts a chat: a stand-in row at once, then `session.create` and the first prompt. */
export function startChat(hostId: string, origin: string, params: Json & { workspace_path: string; content: unknown[] }) {
  const e = fleetEngine();
  if (!e) return Promise.reject(new Error("The chat list is not running yet."));
  return e.startChat(hostId, origin, params);
}
