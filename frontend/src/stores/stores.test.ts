import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../testkit/fakeBridge";

let fake: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeBridge();
});
afterEach(() => vi.useRealTimers());

async function fresh() {
  vi.resetModules();
  return {
    host: await import("./hostConnection"),
    status: await import("./conversationStatus"),
    layout: await import("./layout"),
  };
}

describe("conversation status store", () => {
  it("a visible turn completion raises attention and seen and sends one last-seen update", async () => {
    const { host, status } = await fresh();
    fake.gateway.on("local", "session.set_last_seen", () => ({}));
    host.updateHostConnection("local", { connected: true });
    status.statusEvent("local", "s1", { type: "turn_started" }, 4, true);
    status.statusEvent("local", "s1", { type: "turn_completed" }, 5, true);
    status.statusEvent("local", "s1", { type: "turn_completed" }, 5, true);
    const rec = status.conversationStatusStore.getState().records["local\u0000s1"];
    expect(rec).toMatchObject({ attentionSeq: 5, seenSeq: 5, activity: "idle" });
    await vi.advanceTimersByTimeAsync(1500);
    expect(fake.gateway.requests("session.set_last_seen").map((r) => r.params)).toEqual([{ session_id: "s1", seq: 5 }]);
  });

  it("bulk snapshots update the store once and hand over only what goes beyond the gateway's value", async () => {
    const { status } = await fresh();
    let updates = 0;
    status.conversationStatusStore.subscribe(() => (updates += 1));
    const base = { state: "idle", attentionSeq: 0, pendingApprovals: 0 };
    status.statusSnapshots([
      { hostId: "local", sessionId: "a", lastSeq: 8, visible: false, lastSeenSeq: 6, ...base },
      { hostId: "local", sessionId: "b", lastSeq: 3, visible: true, lastSeenSeq: 1, ...base },
    ]);
    expect(updates).toBe(1);
    expect(status.lastSeenSync.waiting.get("local\u0000a")).toBeUndefined();
    expect(status.lastSeenSync.waiting.get("local\u0000b")).toBe(3);
    status.pruneStatuses((_h, s) => s === "a");
    expect(Object.keys(status.conversationStatusStore.getState().records)).toEqual(["local\u0000a"]);
  });
});

describe("host connection store", () => {
  it("saves last-seen times at most every 15 s while connected and always when disconnected", async () => {
    const { host } = await fresh();
    const saved = () => JSON.parse(localStorage.getItem("vgw.cache.hostLastSeen.v1") ?? "null");
    host.updateHostConnection("local", { connected: true }, 1000);
    expect(saved()).toEqual({ local: 1000 });
    host.updateHostConnection("local", { healthy: false }, 9000);
    expect(saved()).toEqual({ local: 1000 });
    expect(host.hostHealth("local")).toBe("unhealthy");
    host.updateHostConnection("local", { connected: false }, 10_000);
    expect(saved()).toEqual({ local: 10_000 });
    host.removeHost("local");
    expect(saved()).toEqual({});
  });

  it("keeps saving while updates come faster than the save interval", async () => {
    const { host } = await fresh();
    const saved = () => JSON.parse(localStorage.getItem("vgw.cache.hostLastSeen.v1") ?? "null");
    const got: unknown[] = [];
    for (const at of [0, 10_000, 20_000, 30_000, 40_000]) {
      host.updateHostConnection("local", { connected: true, healthy: true }, at);
      got.push(saved()?.local);
    }
    expect(got).toEqual([0, 0, 20_000, 20_000, 40_000]);
  });
});

describe("layout preferences", () => {
  it("reads bounded sizes, saves only on save and toggles the sidebar", async () => {
    localStorage.setItem("gw.sidebarWidth", "1000");
    localStorage.setItem("gw.sidePanelWidth", "wide");
    const { layout } = await fresh();
    layout.loadLayout();
    expect(layout.layoutStore.getState()).toMatchObject({ sidebarWidth: 480, sidePanelWidth: 280, sidebarOpen: true, sidePanelOverlayOpen: false });
    layout.sidebarWidth.set(150.4);
    expect(localStorage.getItem("gw.sidebarWidth")).toBe("1000");
    layout.sidebarWidth.save();
    expect(localStorage.getItem("gw.sidebarWidth")).toBe("200");
    layout.chatTerminalHeight.reset();
    expect(localStorage.getItem("gw.chatTerminalHeight")).toBe("280");
    layout.sidebar.toggle();
    expect(localStorage.getItem("gw.sidebarOpen")).toBe("false");
    layout.sidePanelOverlay.close();
    expect(localStorage.getItem("gw.sidePanelOverlayOpen")).toBeNull();
  });

  it("a page that starts in a narrow window starts with the sidebar drawer closed, keeping the stored preference", async () => {
    localStorage.setItem("gw.sidebarOpen", "true");
    const narrow = "(max-width: 639.98px)";
    const media = vi.spyOn(window, "matchMedia").mockImplementation(
      (query: string) => ({ matches: query === narrow, media: query, addEventListener() {}, removeEventListener() {} }) as unknown as MediaQueryList,
    );
    try {
      const { layout } = await fresh();
      layout.loadLayout();
      expect(layout.layoutStore.getState().sidebarOpen).toBe(false);
      expect(localStorage.getItem("gw.sidebarOpen")).toBe("true");
      layout.sidebar.restore();
      expect(layout.layoutStore.getState().sidebarOpen).toBe(true);
    } finally {
      media.mockRestore();
    }
  });
});
