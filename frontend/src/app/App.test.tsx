import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { installFakeBridge } from "../../testkit/fakeBridge";
import { createQueryClient } from "../gateway/queries";
import { init } from "../init";
import * as nav from "../navigation/store";
import * as host from "../stores/hostConnection";
import * as layout from "../stores/layout";
import { App } from "./App";
import { loadSetupWizard } from "./firstScreen";
import * as actions from "../navigation/chatActions";
import { fleetEngine } from "../chats/fleetRuntime";

function mockMedia(matches: (q: string) => boolean) {
  vi.spyOn(window, "matchMedia").mockImplementation(
    (query: string) =>
      ({
        matches: matches(query),
        media: query,
        addEventListener: () => {},
        removeEventListener: () => {},
        addListener: () => {},
        removeListener: () => {},
        onchange: null,
        dispatchEvent: () => false,
      }) as MediaQueryList,
  );
}

// The modules are imported once; each test starts the page afresh through init.
let stop: (() => void) | null = null;
async function boot() {
  stop = init();
  render(<App queryClient={createQueryClient()} />);
  return { nav, layout, host, actions };
}
afterEach(() => {
  stop?.();
  stop = null;
});

const press = (key: string, init: KeyboardEventInit = {}) =>
  act(() => {
    fireEvent.keyDown(window, { key, ctrlKey: true, ...init });
  });

beforeEach(() => {
  installFakeBridge();
  localStorage.setItem("gw.onboarded", "true");
  mockMedia(() => false);
});

describe("application root", () => {
  it("the previous and next chat shortcuts do nothing while a dialog is open", async () => {
    const { nav, actions } = await boot();
    // The chat engines load after the first render and provide their own actions: wait for them.
    await vi.waitFor(() => expect(fleetEngine()).not.toBeNull());
    actions.provideChatActions({ order: () => [{ hostId: "local", sessionId: "a" }, { hostId: "local", sessionId: "b" }] });
    await press("ArrowDown", { altKey: true });
    expect(nav.navStore.getState().view).toEqual({ kind: "chat", hostId: "local", sessionId: "a" });
    await press("/");
    // The sheet's chunk loads on first open.
    await screen.findByRole("dialog", { name: "Keyboard shortcuts" });
    await press("ArrowDown", { altKey: true });
    expect(nav.navStore.getState().view).toEqual({ kind: "chat", hostId: "local", sessionId: "a" });
  });

  it("new chat in last project without a connected machine shows the notice and opens a new chat", async () => {
    const { nav } = await boot();
    act(() => nav.navigate({ kind: "options" }));
    await press("n", { shiftKey: true });
    expect(await screen.findByText("No recent project on a connected machine yet")).toBeTruthy();
    expect(nav.navStore.getState().view).toEqual({ kind: "new" });
    expect(nav.navStore.getState().newChatNonce).toBe(1);
  });

  it("a machine whose gateway gets unblocked remounts its open chat view", async () => {
    const { nav, host } = await boot();
    act(() => nav.navigate({ kind: "chat", hostId: "p2p:x", sessionId: "s" }));
    const before = await screen.findByRole("region", { name: "Chat" });
    act(() => host.raiseUnblockCount("local"));
    expect(screen.getByRole("region", { name: "Chat" })).toBe(before);
    act(() => host.raiseUnblockCount("p2p:x"));
    expect(screen.getByRole("region", { name: "Chat" })).not.toBe(before);
  });

  it("on a narrow window the drawer starts closed and a view change closes it, without changing the stored preference", async () => {
    mockMedia((q) => q.includes("max-width"));
    localStorage.setItem("gw.sidebarOpen", "true");
    const { nav, layout } = await boot();
    expect(layout.layoutStore.getState().sidebarOpen).toBe(false);
    act(() => layout.sidebar.open());
    act(() => nav.navigate({ kind: "chat", hostId: "local", sessionId: "a" }));
    expect(layout.layoutStore.getState().sidebarOpen).toBe(false);
    expect(localStorage.getItem("gw.sidebarOpen")).toBe("true");
    act(() => nav.goBack());
    act(() => nav.goBack());
    expect(layout.layoutStore.getState().sidebarOpen).toBe(true);
    // Back with the drawer open closes it and leaves the view where it is.
    act(() => nav.navigate({ kind: "chat", hostId: "local", sessionId: "a" }));
    act(() => layout.sidebar.open());
    act(() => nav.goBack());
    expect(layout.layoutStore.getState().sidebarOpen).toBe(false);
    expect(nav.navStore.getState().view).toEqual({ kind: "chat", hostId: "local", sessionId: "a" });
  });

  it("the worktrees screen without a machine of its own takes the first machine that is up, else this machine", async () => {
    const { nav, host } = await boot();
    const { setHostOrder } = await import("../stores/hostOrder");
    act(() => setHostOrder(["local", "p2p:a", "p2p:b"]));
    act(() => nav.navigate({ kind: "utility", which: "worktrees" }));
    // The screen loads on first use.
    const machine = () => document.querySelector(".cx-titlebar-sub")?.textContent;
    await vi.waitFor(() => expect(machine()).toBe("This machine"), { timeout: 10_000 });
    act(() => host.updateHostConnection("p2p:b", { connected: true, healthy: true }));
    await vi.waitFor(() => expect(machine()).toBe("p2p:b"));
    act(() => host.updateHostConnection("p2p:a", { connected: true, healthy: true }));
    await vi.waitFor(() => expect(machine()).toBe("p2p:a"));
  });

  it("the terminal view carries its close button and hint", async () => {
    const { nav } = await boot();
    act(() => nav.navigate({ kind: "terminal", hostId: "local", cwd: "/home/me/proj" }));
    const header = (await screen.findByRole("heading", { name: "proj" }, { timeout: 10_000 })).closest("header")!;
    const close = within(header).getByRole("button", { name: "Close terminal" });
    expect(close.getAttribute("title")).toBe("Close terminal (Ctrl+Shift+W)");
    act(() => close.click());
    expect(nav.navStore.getState().view).toEqual({ kind: "new" });
  });

  it("on a first run, the set-up wizard loaded before the first render draws in that render, not behind a fallback", async () => {
    localStorage.removeItem("gw.onboarded");
    await loadSetupWizard();
    await boot();
    expect(screen.getByRole("navigation", { name: "Setup progress" })).toBeTruthy();
  });

  it("on a first run, the background engines start once the set-up wizard is drawn", async () => {
    localStorage.removeItem("gw.onboarded");
    await boot();
    await screen.findByRole("navigation", { name: "Setup progress" });
    await vi.waitFor(() => expect(fleetEngine()).not.toBeNull());
  });

  it("marks the page idle while it is hidden", async () => {
    await boot();
    const state = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect(document.documentElement.hasAttribute("data-idle")).toBe(true);
    state.mockReturnValue("visible");
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    expect(document.documentElement.hasAttribute("data-idle")).toBe(false);
  });
});
