// Which machines' ports are watched and the watching itself: every connected machine whose
// gateway is not blocked; a named machine (paired or from the account) in forward mode, except
// in the Windows desktop shell, where the port forwarder is off and named machines are not
// watched; any other machine in direct mode (its ports are this computer's). Stopping a
// machine's watch makes its entry `unavailable`.
import { createStore } from "zustand/vanilla";
import { portApi } from "../../gateway/api/ports";
import { pollPorts, stoppableSleep, type PortEntry } from "./portPoll";

export const portsStore = createStore<{ entries: Readonly<Record<string, PortEntry>> }>(() => ({ entries: {} }));

const setEntry = (host: string, e: PortEntry) => portsStore.setState((s) => ({ entries: { ...s.entries, [host]: e } }));

export interface WatchedMachine {
  id: string;
  kind: "local" | "p2p";
  health: "up" | "unhealthy" | "offline";
  blocked: boolean;
}

export function watchedHosts(machines: readonly WatchedMachine[], windowsShell: boolean): Map<string, "direct" | "forward"> {
  const out = new Map<string, "direct" | "forward">();
  for (const m of machines) {
    if (m.health === "offline" || m.blocked) continue;
    if (m.kind === "p2p") {
      if (!windowsShell) out.set(m.id, "forward");
    } else out.set(m.id, "direct");
  }
  return out;
}

const running = new Map<string, { mode: "direct" | "forward"; stop: AbortController }>();

/** Starts the watches that are missing and stops those no longer wanted (or in another mode). */
export function watchPorts(wanted: ReadonlyMap<string, "direct" | "forward">): void {
  for (const [host, w] of running) {
    if (wanted.get(host) === w.mode) continue;
    w.stop.abort();
    running.delete(host);
    setEntry(host, { mode: "unavailable", ports: portsStore.getState().entries[host]?.ports ?? null, error: null });
  }
  for (const [host, mode] of wanted) {
    if (running.has(host)) continue;
    const stop = new AbortController();
    running.set(host, { mode, stop });
    const start = portsStore.getState().entries[host]?.ports ?? null;
    setEntry(host, { mode, ports: start, error: null });
    void pollPorts(mode, start, {
      list: (params) => portApi.list(host, params),
      sleep: stoppableSleep,
      stop: stop.signal,
      onEntry: (e) => {
        if (!stop.signal.aborted) setEntry(host, e);
      },
    }).finally(() => {
      if (running.get(host)?.stop === stop) running.delete(host);
    });
  }
}
