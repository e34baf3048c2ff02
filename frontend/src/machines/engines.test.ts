import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../testkit/fakeBridge";

let bridge: FakeBridge;

beforeEach(() => {
  vi.resetModules();
  bridge = installFakeBridge({ hosts: ["local", "p2p:peer"] });
  localStorage.setItem("gw.gateways", JSON.stringify([{ id: "p2p:peer", label: "Peer", addr: "peer" }]));
});

const settle = () => new Promise((r) => setTimeout(r, 0));
const compat = (state: string, g = "0.3.0") => ({ state, gateway_version: g, expected_gw_version: "0.4.2", local_platform: "l", gateway_platform: "l" });
const item = (host: string, method: string, params: unknown) => ({ host_id: host, method, params });

async function updates() {
  const u = await import("./updates");
  const toasts = await import("../ui/toasts");
  const sticky = vi.spyOn(toasts, "stickyAlert").mockImplementation((id) => id);
  const dismiss = vi.spyOn(toasts, "dismissToast").mockImplementation(() => {});
  const conn = await import("../stores/hostConnection");
  return { u, sticky, dismiss, conn };
}

describe("gateway updates engine", () => {
  it("checks a remote machine for updates once per connection, and again after a connection error", async () => {
    const { u } = await updates();
    bridge.gateway.on("*", "gateway.update_status", () => ({ state: "succeeded" }));
    bridge.handle("gateway_push_gw", () => ({ state: "started" }));
    u.handleMachineEvent(item("p2p:peer", "gateway.compat", compat("outdated")), null);
    u.handleMachineEvent(item("p2p:peer", "gateway.compat", compat("outdated")), null);
    await vi.waitFor(() => expect(bridge.callsOf("gateway_push_gw")).toHaveLength(1));
    expect(bridge.gateway.requests("gateway.update_status")).toHaveLength(1);
    expect(u.updatesStore.getState().byHost["p2p:peer"]?.pending).toEqual({ version: "0.4.2", whenIdle: true });
    u.handleMachineEvent(item("local", "gateway.compat", compat("outdated")), null);
    u.handleMachineEvent(item("p2p:peer", "gateway.connection_error", { message: "gone" }), null);
    u.handleMachineEvent(item("p2p:peer", "gateway.compat", compat("outdated")), null);
    await vi.waitFor(() => expect(bridge.gateway.requests("gateway.update_status")).toHaveLength(2));
    expect(bridge.gateway.requests("gateway.update_status").every((r) => r.hostId === "p2p:peer")).toBe(true);
  });

  it("does not ask again for a target the gateway refused with a code", async () => {
    const { u } = await updates();
    bridge.gateway.on("*", "gateway.update_status", () => ({ state: "succeeded" }));
    bridge.failNext("gateway_push_gw", { type: "rpc", code: -32000, message: "no" });
    u.handleMachineEvent(item("p2p:peer", "gateway.compat", compat("outdated")), null);
    await vi.waitFor(() => expect(bridge.callsOf("gateway_push_gw")).toHaveLength(1));
    await settle();
    u.handleMachineEvent(item("p2p:peer", "gateway.connection_error", {}), null);
    u.handleMachineEvent(item("p2p:peer", "gateway.compat", compat("outdated")), null);
    await vi.waitFor(() => expect(bridge.gateway.requests("gateway.update_status")).toHaveLength(2));
    await settle();
    expect(bridge.callsOf("gateway_push_gw")).toHaveLength(1);
  });

  it("shows the block toast once and raises the unblock counter when the block ends", async () => {
    const { u, sticky, dismiss, conn } = await updates();
    u.handleMachineEvent(item("local", "gateway.compat", compat("incompatible")), null);
    u.handleMachineEvent(item("local", "gateway.compat", compat("incompatible")), null);
    expect(sticky.mock.calls.map((c) => c[0])).toEqual(["compat-blocked:local"]);
    expect(sticky.mock.calls[0]![1]).toBe("This machine is incompatible with this app (gateway 0.3.0 · app expects 0.4.2). Chats on it are blocked.");
    u.handleMachineEvent(item("local", "gateway.compat", compat("compatible", "0.4.2")), null);
    expect(dismiss).toHaveBeenCalledWith("compat-blocked:local");
    expect(conn.hostConnectionStore.getState().unblockCount.local).toBe(1);
    u.handleMachineEvent(item("local", "gateway.compat", { state: 5 }), null);
    expect(conn.hostConnectionStore.getState().compat.local).toMatchObject({ state: "compatible" });
  });

  it("acts on a record that came before the engine started, as after a reload", async () => {
    const { u, sticky } = await updates();
    const { applyConnectionEvent } = await import("../stores/connectionEvents");
    const { createQueryClient } = await import("../gateway/queries");
    applyConnectionEvent(item("local", "gateway.compat", compat("incompatible")));
    applyConnectionEvent(item("p2p:peer", "gateway.compat", { state: 5 }));
    const stop = u.startUpdates(createQueryClient());
    expect(sticky.mock.calls.map((c) => c[0])).toEqual(["compat-blocked:local"]);
    stop();
  });

  it("follows push progress only while a send runs, and keeps the newest local failure", async () => {
    const { u, sticky } = await updates();
    u.handleMachineEvent(item("p2p:peer", "gateway.push_progress", { sent: 1, total: 2, version: "x" }), null);
    expect(u.updatesStore.getState().byHost["p2p:peer"]?.sending).toBeUndefined();
    u.patchHost("p2p:peer", { sending: { version: "0.4.2", sent: 0, total: 0 } });
    u.handleMachineEvent(item("p2p:peer", "gateway.push_progress", { sent: "1", total: 2 }), null);
    u.handleMachineEvent(item("p2p:peer", "gateway.push_progress", { sent: 5, total: 9 }), null);
    expect(u.updatesStore.getState().byHost["p2p:peer"]?.sending).toEqual({ version: "", sent: 5, total: 9 });
    u.handleMachineEvent(item("local", "gateway.update_failed", { trigger: "upgrade", at_ms: 20, log_path: "/l", log_tail: [] }), null);
    u.handleMachineEvent(item("local", "gateway.update_failed", { trigger: "provision", at_ms: 10, log_path: "/l", log_tail: [] }), null);
    expect(u.updatesStore.getState().localFailure?.at_ms).toBe(20);
    expect(sticky.mock.calls.at(-1)![1]).toBe("Gateway update failed — Palvenor kept the previous version.");
  });
});

describe("host registry", () => {
  it("waits for a host: the connection wins, an error rejects with its message, silence times out", async () => {
    const r = await import("./registry");
    const events = await import("../bridge/gatewayEvents");
    const up = r.waitForHost("p2p:a", async () => {});
    await settle();
    bridge.pushGatewayBatch([{ host_id: "p2p:b", method: "gateway.connected", params: {} }, { host_id: "p2p:a", method: "gateway.connected", params: {} }]);
    await expect(up).resolves.toBeUndefined();
    const failed = r.waitForHost("p2p:a", async () => {});
    await settle();
    bridge.pushGatewayBatch([{ host_id: "p2p:a", method: "gateway.connection_error", params: { message: "relay refused" } }]);
    await expect(failed).rejects.toThrow("relay refused");
    await expect(r.waitForHost("p2p:a", () => Promise.reject({ message: "" }))).rejects.toThrow("Couldn't reach this machine");
    vi.useFakeTimers();
    const silent = r.waitForHost("p2p:a", async () => {}, 1000);
    vi.advanceTimersByTime(1000);
    await expect(silent).rejects.toThrow("The machine didn't answer");
    vi.useRealTimers();
    expect(events.gatewayEventsRegistration()).not.toBeNull();
  });

  it("forgets a machine with undo: out of the list at once, back on undo, forgotten after the delay", async () => {
    vi.useFakeTimers();
    const p = await import("./paired");
    const undo = p.forgetWithUndo("p2p:peer", 6500);
    expect(p.pairedMachines()).toEqual([]);
    undo?.();
    vi.advanceTimersByTime(7000);
    expect(p.pairedMachines().map((m) => m.id)).toEqual(["p2p:peer"]);
    expect(bridge.callsOf("host_forget")).toEqual([]);
    p.forgetWithUndo("p2p:peer", 6500);
    vi.advanceTimersByTime(6500);
    vi.useRealTimers();
    await vi.waitFor(() => expect(bridge.callsOf("host_forget")).toEqual([{ hostId: "p2p:peer" }]));
    expect(JSON.parse(localStorage.getItem("gw.gateways") ?? "null")).toEqual([]);
  });
});

describe("skill sync", () => {
  it("copies the newest skill, stages big files alone, and leaves outdated machines out", async () => {
    const s = await import("./skillSync");
    bridge.gateway.connect("p2p:old");
    bridge.gateway.on("local", "skills.list", () => ({ skills: [{ name: "fmt", updated_at: 5, hash: "b" }], removed: [] }));
    bridge.gateway.on("p2p:peer", "skills.list", () => ({ skills: [{ name: "fmt", updated_at: 2, hash: "a" }], removed: [] }));
    bridge.gateway.on("local", "skills.export", () => ({ name: "fmt", hash: "b", updated_at: 5, files: [{ path: "a", data: "x".repeat(600_000) }, { path: "b", data: "y" }] }));
    bridge.gateway.on("p2p:peer", "skills.stage", () => ({}));
    bridge.gateway.on("p2p:peer", "skills.commit", () => ({ applied: true }));
    await s.syncSkills(["local", "p2p:peer", "p2p:old"]);
    expect(bridge.gateway.requests("skills.stage").map((r) => (r.params.files as unknown[]).length)).toEqual([1, 1]);
    expect(bridge.gateway.requests("skills.commit").map((r) => [r.hostId, r.params])).toEqual([["p2p:peer", { name: "fmt", hash: "b", updated_at: 5, source: null }]]);
    expect(s.skillSyncStore.getState()).toEqual({ running: false, errors: {}, outdated: ["p2p:old"], covered: ["local", "p2p:peer"] });
  });

  it("a source whose clock runs a little ahead is copied with its own time, once", async () => {
    const s = await import("./skillSync");
    const ahead = Date.now() + 60_000;
    let peer = { name: "fmt", updated_at: 2, hash: "a" };
    bridge.gateway.on("local", "skills.list", () => ({ skills: [{ name: "fmt", updated_at: ahead, hash: "b" }], removed: [] }));
    bridge.gateway.on("p2p:peer", "skills.list", () => ({ skills: [peer], removed: [] }));
    bridge.gateway.on("local", "skills.export", () => ({ name: "fmt", hash: "b", updated_at: ahead, files: [{ path: "a", data: "x" }] }));
    bridge.gateway.on("p2p:peer", "skills.stage", () => ({}));
    bridge.gateway.on("p2p:peer", "skills.commit", (p) => {
      peer = { name: "fmt", updated_at: p.updated_at as number, hash: p.hash as string };
      return { applied: true };
    });
    await s.syncSkills(["local", "p2p:peer"]);
    await s.syncSkills(["local", "p2p:peer"]);
    expect(bridge.gateway.requests("skills.commit").map((r) => r.params.updated_at)).toEqual([ahead]);
  });
});

describe("Slack sharing engine", () => {
  const both = { user: { name: "ann", team_name: "Acme", team_domain: "acme" }, bot: { name: "pal", team_name: "Acme", team_domain: "acme" } };
  async function slack(status: unknown) {
    const { createQueryClient } = await import("../gateway/queries");
    const reg = await import("./registry");
    const conn = await import("../stores/hostConnection");
    const { settingsStore } = await import("../storage/settings");
    const s = await import("./slackShare");
    bridge.handle("slack_status", () => status);
    bridge.handle("slack_share", () => ({ configured: true }));
    bridge.handle("slack_notify", () => null);
    bridge.gateway.on("*", "slack.clear", () => ({ configured: false }));
    bridge.gateway.on("*", "slack.status", () => ({ configured: false }));
    reg.registryStore.setState({ hosts: [
      { id: "local", alias: "local", label: "local", kind: "local" },
      { id: "p2p:peer", alias: "peer", label: " Peer ", kind: "p2p" },
    ] });
    for (const h of ["local", "p2p:peer"]) conn.updateHostConnection(h, { connected: true, healthy: true });
    return { s, settingsStore, stop: s.startSlackSharing(createQueryClient()) };
  }
  const gwMethods = () => bridge.gateway.requests().map((r) => `${r.method}@${r.hostId}`).filter((m) => m.startsWith("slack.")).sort();

  it("shares the bot after the switch goes on and clears it at once when it goes off", async () => {
    const { settingsStore, stop } = await slack(both);
    await vi.waitFor(() => expect(gwMethods()).toEqual(["slack.status@local", "slack.status@p2p:peer"]));
    settingsStore.getState().update({ slackNotify: true });
    await vi.waitFor(() => expect(bridge.callsOf("slack_share")).toHaveLength(2));
    expect(bridge.callsOf("slack_share")).toEqual([{ hostId: "local", machine: null }, { hostId: "p2p:peer", machine: "Peer" }]);
    settingsStore.getState().update({ slackNotify: false });
    await settle();
    expect(gwMethods()).toEqual(["slack.clear@local", "slack.clear@p2p:peer", "slack.status@local", "slack.status@p2p:peer"]);
    stop();
  });

  it("with only the user token reads the machines and sends no direct message", async () => {
    const { s, settingsStore, stop } = await slack({ user: both.user, bot: null });
    settingsStore.getState().update({ slackNotify: true });
    await vi.waitFor(() => expect(gwMethods()).toEqual(["slack.status@local", "slack.status@p2p:peer"]));
    await s.notifySlack("failed", { hostId: "p2p:peer", title: "x", machine: "Peer" });
    expect(bridge.callsOf("slack_share")).toEqual([]);
    expect(bridge.callsOf("slack_notify")).toEqual([]);
    stop();
  });

  it("leaves the messages of a machine that holds the bot to that machine", async () => {
    const { s, settingsStore, stop } = await slack(both);
    settingsStore.getState().update({ slackNotify: true });
    await vi.waitFor(() => expect(s.sendsOwnMessages("p2p:peer")).toBe(true));
    await s.notifySlack("completed", { hostId: "p2p:peer", title: "Fix", machine: "Peer" });
    expect(bridge.callsOf("slack_notify")).toEqual([]);
    s.slackHostsStore.setState({ byHost: {} });
    await s.notifySlack("completed", { hostId: "p2p:peer", title: "Fix <it>", machine: "Peer", agent: "Claude" });
    expect(bridge.callsOf("slack_notify")).toEqual([{ text: "*Fix &lt;it&gt;* finished on *Peer* · Claude" }]);
    stop();
  });
});
