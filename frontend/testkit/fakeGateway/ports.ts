// A scripted port forwarder and the machines' listening ports, for the page's ports screens on
// the roads whose native side forwards ports. `port.list` answers each machine's ports with a
// revision that moves on every change; the forwarder opens forwards on localhost, falling back
// to the next free port when one is taken, and reports who holds a local port.
import type { FakeBridge } from "../fakeBridge";

export interface PortsScenario {
  /** Listening ports per host id (`port.list` records). */
  ports: Record<string, Array<Record<string, unknown>>>;
  /** Local processes that listen on localhost ports here. */
  holders?: Array<{ port: number; pid: number; process: string; command: string }>;
}

export interface FakePorts {
  setPorts(hostId: string, ports: Array<Record<string, unknown>>): void;
  forwards(): Array<{ id: string; host_id: string; remote: number; local: number }>;
}

export function installPorts(bridge: FakeBridge, s: PortsScenario): FakePorts {
  const ports = new Map(Object.entries(s.ports));
  const revs = new Map<string, number>();
  let holders = [...(s.holders ?? [])];
  const open = new Map<string, { id: string; host_id: string; remote: number; local: number; connections: number; last_error: null }>();
  let next = 1;
  bridge.gateway.on("*", "port.list", (_p, host) => ({ rev: revs.get(host) ?? 1, ports: ports.get(host) ?? [] }));
  const taken = (local: number) => holders.some((h) => h.port === local) || [...open.values()].some((f) => f.local === local);
  bridge.handle("ports_set_machines", () => null);
  bridge.handle("ports_open", (a) => {
    const remote = Number(a.remote);
    let local = Number(a.local);
    if (taken(local)) {
      if (!a.fallback) throw { message: `localhost:${local} is in use.` };
      while (taken(local)) local += 1;
    }
    const id = `fwd-${next++}`;
    open.set(id, { id, host_id: String(a.hostId), remote, local, connections: 0, last_error: null });
    return { id, local };
  });
  bridge.handle("ports_close", (a) => {
    open.delete(String(a.id));
    return null;
  });
  bridge.handle("ports_list", () => [...open.values()]);
  bridge.handle("ports_holders", (a) => holders.filter((h) => (a.localPorts as number[]).includes(h.port)));
  bridge.handle("ports_claim", (a) => {
    holders = holders.filter((h) => !(h.port === Number(a.port) && h.pid === Number(a.pid)));
    return null;
  });
  return {
    setPorts(hostId, list) {
      ports.set(hostId, list);
      revs.set(hostId, (revs.get(hostId) ?? 1) + 1);
    },
    forwards: () => [...open.values()].map(({ id, host_id, remote, local }) => ({ id, host_id, remote, local })),
  };
}
