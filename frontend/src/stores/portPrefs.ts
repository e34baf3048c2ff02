// The port-forwarding preferences (stored under gw.ports): whether agents' ports are forwarded
// to localhost automatically, and per machine the ports that are never forwarded.
import { createStore } from "zustand/vanilla";
import { keys } from "../storage/keys";
import { portsFromBare, type PortsPrefs } from "../storage/model/records";
import { readJson, writeJson } from "../storage/storage";

export const portPrefsStore = createStore<PortsPrefs>(() => portsFromBare(readJson(keys.ports)));

function save(next: PortsPrefs): void {
  portPrefsStore.setState(next, true);
  writeJson(keys.ports, next);
}

export function setAutoForward(on: boolean): void {
  save({ ...portPrefsStore.getState(), autoForward: on });
}

/** Takes a port off a machine's never-forwarded list; an empty list removes the machine. */
export function forwardAgain(hostId: string, port: number): void {
  const prefs = portPrefsStore.getState();
  const left = (prefs.ignored[hostId] ?? []).filter((p) => p !== port);
  const ignored = { ...prefs.ignored };
  if (left.length > 0) ignored[hostId] = left;
  else delete ignored[hostId];
  save({ ...prefs, ignored });
}

/** Puts a port on a machine's never-forwarded list. */
export function ignorePort(hostId: string, port: number): void {
  const prefs = portPrefsStore.getState();
  const list = prefs.ignored[hostId] ?? [];
  if (list.includes(port)) return;
  save({ ...prefs, ignored: { ...prefs.ignored, [hostId]: [...list, port].sort((a, b) => a - b) } });
}
