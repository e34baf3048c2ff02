import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../testkit/fakeBridge";

let fake: FakeBridge;

beforeEach(() => {
  fake = installFakeBridge();
});
afterEach(() => vi.restoreAllMocks());

async function fresh() {
  vi.resetModules();
  const events = await import("../bridge/gatewayEvents");
  const connection = await import("./connectionEvents");
  const store = await import("./hostConnection");
  const stop = events.subscribeGatewayEvents(connection.applyConnectionEvent);
  await events.gatewayEventsRegistration();
  return { store, stop };
}

// Until every hello the page sent has been answered and applied.
async function settled(): Promise<void> {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
}

const notice = { host_id: "", method: "gateway.events_dropped", params: { batches: 3 } };

describe("host connection store after dropped events", () => {
  it("asks every known machine again and corrects only the records that are wrong", async () => {
    const { store, stop } = await fresh();
    fake.gateway.on("*", "hello", () => ({ protocol: 1, gateway_version: "0.1.1" }));
    // local: shown connected, the native side has no connection (its error was lost).
    fake.gateway.disconnect("local");
    store.updateHostConnection("local", { connected: true, healthy: true });
    // p2p:a: shown offline, connected meanwhile.
    fake.gateway.connect("p2p:a");
    store.updateHostConnection("p2p:a", { connected: false, healthy: false });
    // p2p:b: connected, but its gateway is too slow to answer now: nothing is known.
    fake.gateway.connect("p2p:b");
    store.updateHostConnection("p2p:b", { connected: true, healthy: true });
    fake.gateway.failNext("p2p:b", "hello", { type: "timeout", host_id: "p2p:b", ms: 8000 });
    fake.pushGatewayBatch([notice]);
    await settled();
    expect(fake.gateway.requests("hello").map((r) => r.hostId).sort()).toEqual(["local", "p2p:a", "p2p:b"]);
    expect(store.hostHealth("local")).toBe("offline");
    expect(store.hostHealth("p2p:a")).toBe("up");
    expect(store.hostHealth("p2p:b")).toBe("up");
    stop();
  });

  it("asks nothing for the connection events themselves", async () => {
    const { store, stop } = await fresh();
    fake.pushGatewayBatch([
      { host_id: "local", method: "gateway.connected", params: { protocol: 1 } },
      { host_id: "local", method: "gateway.health", params: { healthy: false } },
      { host_id: "local", method: "gateway.connection_error", params: { message: "gone", fatal: false } },
    ]);
    await settled();
    expect(fake.gateway.requests("hello")).toEqual([]);
    expect(store.hostHealth("local")).toBe("offline");
    stop();
  });
});
