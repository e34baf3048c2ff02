import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../../testkit/fakeBridge";
import { installPorts, type FakePorts } from "../../../testkit/fakeGateway/ports";

let fake: FakeBridge;
let ports: FakePorts;

beforeEach(() => {
  vi.resetModules();
  localStorage.clear();
  sessionStorage.clear();
  fake = installFakeBridge({ road: "macos" });
  ports = installPorts(fake, { ports: {} });
});
afterEach(() => fake.uninstall());

async function engine() {
  const f = await import("./forwarder");
  const { portsStore } = await import("./portsRuntime");
  const agent = (port: number) => ({ port, reachable: true, addrs: ["127.0.0.1"], kind: "agent", session_id: "s1", pid: port, process: "node", command: "", cwd: "", ignored: false });
  /** The lab machine's ports as the poll would report them (in forward mode). */
  const report = (list: number[]) => portsStore.setState({ entries: { "p2p:lab": { mode: "forward", ports: list.map(agent), error: null } } });
  await f.sendMachines([{ host_id: "p2p:lab", name: "lab" }, { host_id: "p2p:attic", name: "attic" }]);
  return { ...f, report, forwardsOf: () => Object.values(f.forwarderStore.getState().forwards).map((x) => [x.hostId, x.remote, x.local, x.id !== ""]) };
}

const settle = () => vi.waitFor(() => expect(fake.calls.length).toBeGreaterThan(0), { timeout: 2000 }).then(() => new Promise((r) => setTimeout(r, 0)));

describe("the port forwarder engine", () => {
  /** The attic's 8000 listens here on 3000, so the lab's 3000 fell back to 3001. */
  async function crossed() {
    const e = await engine();
    await e.forwardPort("p2p:attic", 8000, 3000);
    await e.forwardPort("p2p:lab", 3000);
    expect(e.forwardsOf().sort()).toEqual([["p2p:attic", 8000, 3000, true], ["p2p:lab", 3000, 3001, true]]);
    return e;
  }

  it("taking the port another forward listens on swaps the two: that one goes to its own port number", async () => {
    const e = await crossed();
    await e.changeLocalPort("p2p:lab", 3000, 3000);
    expect(e.forwardsOf().sort()).toEqual([["p2p:attic", 8000, 8000, true], ["p2p:lab", 3000, 3000, true]]);
    expect(fake.callsOf("ports_open").slice(2)).toEqual([
      { hostId: "p2p:lab", remote: 3000, local: 3000, fallback: false },
      { hostId: "p2p:attic", remote: 8000, local: 8000, fallback: false },
    ]);
    expect(ports.forwards().map((f) => [f.remote, f.local]).sort()).toEqual([[3000, 3000], [8000, 8000]]);
  });

  it("a failed move puts the displaced forward back on its old local port", async () => {
    const e = await crossed();
    fake.failNext("ports_open", { message: "relay down" });
    await expect(e.changeLocalPort("p2p:lab", 3000, 3000)).rejects.toEqual({ message: "relay down" });
    expect(e.forwardsOf().sort()).toEqual([["p2p:attic", 8000, 3000, true], ["p2p:lab", 3000, 3001, true]]);
  });

  it("a port being forwarded is not forwarded a second time", async () => {
    const e = await engine();
    const held = fake.hold("ports_open");
    const first = e.forwardPort("p2p:lab", 3000);
    await vi.waitFor(() => expect(e.forwarderStore.getState().busy.size).toBe(1), { timeout: 2000 });
    await expect(e.forwardPort("p2p:lab", 3000)).rejects.toThrow("Port 3000 is already being forwarded.");
    held.release();
    await first;
    expect(fake.callsOf("ports_open")).toHaveLength(1);
  });

  it("forwards an agent's server on its own, and after a stop not again until another process serves the port", async () => {
    const e = await engine();
    e.report([5173]);
    e.reconcile("p2p:lab");
    await vi.waitFor(() => expect(e.forwardsOf()).toEqual([["p2p:lab", 5173, 5173, true]]), { timeout: 2000 });
    await e.stopForwarding("p2p:lab", 5173);
    e.reconcile("p2p:lab");
    await settle();
    expect(e.forwardsOf()).toEqual([]);
    expect(fake.callsOf("ports_open")).toHaveLength(1);
    // Another process on the same port is forwarded again.
    const { portsStore } = await import("./portsRuntime");
    const entry = portsStore.getState().entries["p2p:lab"]!;
    portsStore.setState({ entries: { "p2p:lab": { ...entry, ports: entry.ports!.map((p) => ({ ...p, pid: 999 })) } } });
    e.reconcile("p2p:lab");
    await vi.waitFor(() => expect(e.forwardsOf()).toEqual([["p2p:lab", 5173, 5173, true]]), { timeout: 2000 });
  });

  it("after a reload adopts the forwarder's forwards with their saved origins", async () => {
    fake.handle("ports_list", () => [
      { id: "fwd-7", host_id: "p2p:lab", remote: 8080, local: 8080, connections: 2, last_error: null },
      { id: "fwd-8", host_id: "p2p:lab", remote: 5173, local: 5174, connections: 0, last_error: "" },
      { id: "", host_id: "p2p:lab", remote: 1, local: 1 },
    ]);
    sessionStorage.setItem("gw.ports.forwards.v1", JSON.stringify({ "fwd-7": { origin: "manual", sessionId: "s2" } }));
    const e = await engine();
    await e.refreshForwarder(true);
    const f = e.forwarderStore.getState().forwards;
    expect(f["p2p:lab 8080"]).toMatchObject({ id: "fwd-7", origin: "manual", sessionId: "s2", connections: 2 });
    expect(f["p2p:lab 5173"]).toMatchObject({ id: "fwd-8", origin: "auto", sessionId: null, local: 5174, error: null });
    expect(Object.keys(f)).toHaveLength(2);
    expect(fake.callsOf("ports_holders")).toEqual([{ localPorts: [5173, 5174, 8080] }]);
  });
});
