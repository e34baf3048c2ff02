import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { installFakeBridge, type FakeBridge } from "../../testkit/fakeBridge";
import { createQueryClient } from "../gateway/queries";
import { updateHostConnection } from "../stores/hostConnection";
import { useAgentsAcross } from "./agentsAcross";

// Bounds for a loaded machine; the answers normally come in milliseconds.
const slow = { timeout: 10_000 };
let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge({ hosts: ["local", "p2p:a", "p2p:off"] });
  act(() => {
    updateHostConnection("local", { connected: true, healthy: true });
    updateHostConnection("p2p:a", { connected: true, healthy: true });
    updateHostConnection("p2p:off", { connected: false });
  });
});

describe("agents across machines", () => {
  it("asks only connected machines and keeps each machine's answer, error and retry apart", async () => {
    bridge.gateway.on("*", "agents.list", () => ({ agents: [{ id: "echo", display_name: "Echo" }], default_agent_id: "echo" }));
    bridge.gateway.on("*", "vantrel.status", () => ({ vantrels: [{ vantrel: "echo", label: "Echo", installed: true, auth: "yes" }] }));
    bridge.gateway.failNext("p2p:a", "agents.list", { type: "rpc", code: -32000, message: "agents are unavailable" });
    const client = createQueryClient();
    const { result } = renderHook(() => useAgentsAcross(["local", "p2p:a", "p2p:off"]), {
      wrapper: ({ children }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>,
    });
    await vi.waitFor(() => expect(result.current[1]!.agents.error).toBe("agents are unavailable"), slow);
    const [local, a, off] = result.current;
    expect(local!.agents).toMatchObject({ agents: [{ id: "echo" }], defaultAgentId: "echo", settled: true, error: null });
    expect(local!.runtimes.rows?.map((r) => r.vantrel)).toEqual(["echo"]);
    expect(a!.agents.settled).toBe(false);
    expect(off!.agents).toMatchObject({ settled: false, error: null });
    expect(bridge.gateway.requests().some((r) => r.hostId === "p2p:off")).toBe(false);
    act(() => a!.agents.retry());
    await vi.waitFor(() => expect(result.current[1]!.agents).toMatchObject({ settled: true, error: null }), slow);
  });
});
