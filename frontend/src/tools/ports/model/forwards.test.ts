import { describe, expect, it } from "vitest";
import { goneLimitMs, reconcileHost, type Forward, type PortRecord, type ReconcileInput } from "./forwards";

const now = 1_000_000;
const port = (n: number, o: Partial<PortRecord> = {}): PortRecord => ({ port: n, reachable: true, addrs: ["127.0.0.1"], kind: "agent", session_id: "s1", pid: 40, process: "node", command: "vite", cwd: "/w", ignored: false, ...o });
const fwd = (remote: number, o: Partial<Forward> = {}): Forward => ({ id: `f${remote}`, hostId: "p2p:lab", remote, local: remote, origin: "auto", goneSince: null, connections: 0, error: null, sessionId: "s1", openedAt: 0, ...o });
const input = (o: Partial<ReconcileInput>): ReconcileInput => ({ mode: "forward", ports: [], forwards: [], stopped: {}, autoForward: true, ignored: [], busy: new Set(), now, ...o });

describe("reconcile: forwards", () => {
  it.each<[string, Partial<ReconcileInput>, "kept" | "closed", number | null]>([
    ["an automatic forward whose server is there", { ports: [port(3000)] }, "kept", null],
    ["gone just now: waiting from now", { ports: [] }, "kept", now],
    ["gone for less than a minute", { ports: [], forwards: [fwd(3000, { goneSince: now - goneLimitMs + 1 })] }, "kept", now - goneLimitMs + 1],
    ["gone for a minute", { ports: [], forwards: [fwd(3000, { goneSince: now - goneLimitMs })] }, "closed", null],
    ["served by a process that is not an agent's", { ports: [port(3000, { kind: "other" })] }, "kept", now],
    ["automatic forwarding off", { ports: [port(3000)], autoForward: false }, "closed", null],
    ["the port is never to be forwarded", { ports: [port(3000)], ignored: [3000] }, "closed", null],
    ["no id and no live server", { ports: [], forwards: [fwd(3000, { id: "", error: "busy" })] }, "closed", null],
    ["in flight: untouched", { ports: [], autoForward: false, busy: new Set([3000]) }, "kept", null],
    ["ports unknown outside forward mode", { mode: "unavailable", ports: [port(3000)], forwards: [fwd(3000, { goneSince: now - goneLimitMs })] }, "closed", null],
  ])("%s", (_name, o, want, goneSince) => {
    const r = reconcileHost(input({ forwards: [fwd(3000)], ...o }));
    expect(r.closed.length === 1 ? "closed" : "kept").toBe(want);
    if (want === "kept") expect(r.forwards[0]!.goneSince).toBe(goneSince);
  });

  it("a manual forward stays however long its server is gone and whatever serves it, and takes the live port's chat", () => {
    const manual = fwd(8080, { origin: "manual", goneSince: now - 10 * goneLimitMs, sessionId: null });
    expect(reconcileHost(input({ forwards: [manual], autoForward: false })).forwards).toEqual([manual]);
    const back = reconcileHost(input({ forwards: [manual], ports: [port(8080, { kind: "other", session_id: "s9" })] })).forwards[0]!;
    expect([back.goneSince, back.sessionId]).toEqual([null, "s9"]);
  });
});

describe("reconcile: stopped ports and automatic forwards", () => {
  it.each<[string, PortRecord[], { pid: number | null; goneSince: number | null }, { pid: number | null; goneSince: number | null } | undefined]>([
    ["the same process serves it: stays stopped", [port(3000, { pid: 40 })], { pid: 40, goneSince: null }, { pid: 40, goneSince: null }],
    ["a different process serves it: the stop ends", [port(3000, { pid: 41 })], { pid: 40, goneSince: null }, undefined],
    ["unknown pid: any process keeps it, with its pid", [port(3000, { pid: 41 })], { pid: null, goneSince: null }, { pid: 41, goneSince: null }],
    ["nothing serves it: gone from now", [], { pid: 40, goneSince: null }, { pid: 40, goneSince: now }],
    ["gone for a minute: dropped", [], { pid: 40, goneSince: now - goneLimitMs }, undefined],
    ["an unreachable server does not count", [port(3000, { reachable: false })], { pid: 40, goneSince: null }, { pid: 40, goneSince: now }],
  ])("%s", (_name, ports, before, after) => {
    const r = reconcileHost(input({ ports, stopped: { 3000: before } }));
    expect(r.stopped[3000]).toEqual(after);
    // A stopped port is never opened; one whose stop ended is.
    expect(r.open.map((p) => p.port)).toEqual(after === undefined && ports[0]?.reachable ? [3000] : []);
  });

  it("opens agents' reachable ports that nothing keeps from it", () => {
    const ports = [port(1), port(2, { kind: "other" }), port(3, { reachable: false }), port(4, { ignored: true }), port(5), port(6), port(7), port(8)];
    const r = reconcileHost(input({ ports, ignored: [5], forwards: [fwd(6)], busy: new Set([7]), stopped: { 8: { pid: 40, goneSince: null } } }));
    expect(r.open.map((p) => p.port)).toEqual([1]);
    expect(reconcileHost(input({ ports, autoForward: false })).open).toEqual([]);
    expect(reconcileHost(input({ ports, mode: "direct" })).open).toEqual([]);
  });
});
