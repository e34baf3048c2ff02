// Ctrl+E pressed as the page starts, while the chat engines (which carry the archive out) are
// still loading. In a file of its own: the page's modules are fresh here, so the engines are
// not in the page yet when the key comes.
import { afterEach, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { installFakeBridge } from "../../testkit/fakeBridge";
import { createQueryClient } from "../gateway/queries";
import { init } from "../init";
import { navigate, navStore } from "../navigation/store";
import { updateHostConnection } from "../stores/hostConnection";
import { App } from "./App";

let stop: (() => void) | null = null;
afterEach(() => {
  stop?.();
  stop = null;
});

it("Ctrl+E on a chat whose worktree has uncommitted work asks first, even before the chat engines are in the page", async () => {
  const bridge = installFakeBridge();
  localStorage.setItem("gw.onboarded", "true");
  bridge.gateway.connect("local");
  bridge.gateway.on("local", "session.checkouts", () => ({
    checkouts: [{ checkout: "/w/feature", branch: "feature", head: "abc1234", landed: "nothing", ahead: 0, is_worktree: true, dirty: true }],
  }));
  stop = init();
  render(<App queryClient={createQueryClient()} />);
  act(() => {
    updateHostConnection("local", { connected: true, healthy: true });
    navigate({ kind: "chat", hostId: "local", sessionId: "a" });
  });
  act(() => {
    fireEvent.keyDown(window, { key: "e", ctrlKey: true });
  });
  expect(await screen.findByRole("alertdialog", { name: "Archive with uncommitted changes?" })).toBeTruthy();
  expect(bridge.gateway.requests("session.checkouts").map((r) => r.params.session_id)).toContain("a");
  // The chat left the view meanwhile; Cancel brings it back.
  fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
  expect(navStore.getState().view).toEqual({ kind: "chat", hostId: "local", sessionId: "a" });
});
