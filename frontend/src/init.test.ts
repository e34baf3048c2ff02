import { describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../testkit/fakeBridge";

describe("page start", () => {
  it("importing the page's modules starts nothing; init reads the stores and its stop removes the listeners", async () => {
    installFakeBridge();
    localStorage.setItem("gw.settings", JSON.stringify({ appearance: "dark" }));
    localStorage.setItem("vgw.cache.hostLastSeen.v1", JSON.stringify({ local: 5 }));
    localStorage.setItem("gw.sidebarWidth", "300");
    const reads = vi.spyOn(Storage.prototype, "getItem");
    const added: string[] = [];
    const removed: string[] = [];
    for (const target of [window, document]) {
      const add = target.addEventListener.bind(target);
      const remove = target.removeEventListener.bind(target);
      vi.spyOn(target, "addEventListener").mockImplementation((type: string, fn: EventListenerOrEventListenerObject, o?: boolean | AddEventListenerOptions) => {
        added.push(type);
        add(type, fn, o);
      });
      vi.spyOn(target, "removeEventListener").mockImplementation((type: string, fn: EventListenerOrEventListenerObject, o?: boolean | EventListenerOptions) => {
        removed.push(type);
        remove(type, fn, o);
      });
    }
    vi.resetModules();
    const { init } = await import("./init");
    await import("./telemetry/useTelemetry");
    const { settingsStore } = await import("./storage/settings");
    const { hostConnectionStore } = await import("./stores/hostConnection");
    const { layoutStore } = await import("./stores/layout");
    const pageId = () => (globalThis as { __palvenorPageLoad?: string }).__palvenorPageLoad;
    globalThis.__palvenorPageLoad = undefined;
    await import("./bridge/pageLoad");

    expect(reads).not.toHaveBeenCalled();
    expect(added.filter((t) => ["pagehide", "visibilitychange", "beforeunload"].includes(t))).toEqual([]);
    expect(settingsStore.getState().settings.appearance).toBe("system");
    expect(pageId()).toBeUndefined();

    const stop = init();
    expect(settingsStore.getState().settings.appearance).toBe("dark");
    expect(hostConnectionStore.getState().lastSeen).toEqual({ local: 5 });
    expect(layoutStore.getState().sidebarWidth).toBe(300);
    expect(pageId()).toEqual(expect.any(String));
    const listening = added.filter((t) => ["pagehide", "visibilitychange", "beforeunload"].includes(t)).sort();
    expect(listening).toEqual(["beforeunload", "pagehide", "pagehide", "visibilitychange"]);
    stop();
    expect(removed.filter((t) => listening.includes(t)).sort()).toEqual(listening);
  }, 60_000);
});
