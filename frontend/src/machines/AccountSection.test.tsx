import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { installFakeBridge, type FakeBridge } from "../../testkit/fakeBridge";
import { createQueryClient } from "../gateway/queries";
import { updateHostConnection } from "../stores/hostConnection";
import { AccountSection } from "./AccountSection";
import { pairedStore } from "./paired";

// Bounds for a loaded machine; the answers normally come in milliseconds.
const slow = { timeout: 10_000 };
let bridge: FakeBridge;
const signedIn = { state: "signed_in", user: { name: "Ann", email: "ann@example.com", email_verified: true }, site_origin: "https://site.example", checked_at_ms: null, last_error: null };
const machine = (id: string) => ({ id, host_id: `p2p:${id}`, label: id.toUpperCase(), relays: [], online: true, last_seen_at_ms: null });

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.handle("account_status", () => signedIn);
  bridge.handle("account_machines", () => ({ machines: [machine("acct")], fetched_at_ms: 1, error: null, local_endpoint_id: "me", link_error: null }));
  bridge.handle("voice_usage", () => ({ enabled: true, usage: { minutes_limit: 30, used_ms: 65_000, max_recording_ms: 120_000, resets_at_ms: Date.UTC(2027, 1, 1) } }));
  pairedStore.setState({
    machines: [
      { id: "p2p:up", label: "Up", addr: "up" },
      { id: "p2p:down", label: "Down", addr: "down" },
    ],
  });
});

const show = () =>
  render(
    <QueryClientProvider client={createQueryClient()}>
      <AccountSection />
    </QueryClientProvider>,
  );

describe("the Account section", () => {
  it("shows the voice minutes used, with the day they start again", async () => {
    show();
    const minutes = await screen.findByText("2 of 30 min used", {}, slow);
    expect(minutes.getAttribute("title")).toBe("Starts again on February 1");
    expect(screen.getByText("Voice input")).toBeTruthy();
  });

  it("offers Link only for machines connected here", async () => {
    act(() => {
      updateHostConnection("local", { connected: true, healthy: false });
      updateHostConnection("p2p:up", { connected: true, healthy: true });
      updateHostConnection("p2p:down", { connected: false });
    });
    show();
    const list = await screen.findByRole("list", { name: "Account machines" }, slow);
    await within(list).findByText("ACCT", {}, slow);
    const unlinked = within(list).getAllByText("Not linked").map((hint) => hint.closest("li")!.querySelector(".cx-m-row-label")!.textContent);
    expect(unlinked).toEqual(["This computer", "Up"]);
  });

  it("keeps the removal control shown while its row is armed", async () => {
    show();
    const list = await screen.findByRole("list", { name: "Account machines" }, slow);
    const remove = await within(list).findByRole("button", { name: "Remove" }, slow);
    const control = remove.closest(".cx-m-remove")!;
    expect(control.hasAttribute("data-keep")).toBe(false);
    act(() => remove.click());
    expect(within(list).getByRole("button", { name: "Remove from account" }).closest(".cx-m-remove")!.hasAttribute("data-keep")).toBe(true);
  });
});

describe("signing in", () => {
  it("asks for one code when Sign in is pressed twice before the page redraws", async () => {
    bridge.handle("account_status", () => ({ state: "signed_out" }));
    bridge.hold("account_sign_in_begin");
    show();
    const button = await screen.findByRole("button", { name: "Sign in" }, slow);
    act(() => {
      button.click();
      button.click();
    });
    await vi.waitFor(() => expect(bridge.callsOf("account_sign_in_begin").length).toBeGreaterThan(0), slow);
    expect(bridge.callsOf("account_sign_in_begin")).toHaveLength(1);
  });
});

describe("the section's dialogs", () => {
  it.each([
    ["Enter a code", "Enter a code"],
    ["Sign out", "Sign out of Palvenor on this device?"],
  ])("%s gives the focus back to its button when cancelled", async (opens, title) => {
    show();
    const opener = await screen.findByRole("button", { name: opens }, slow);
    opener.focus();
    act(() => opener.click());
    const box = await screen.findByRole("dialog", { name: title });
    await vi.waitFor(() => expect(box.contains(document.activeElement)).toBe(true));
    act(() => within(box).getByRole("button", { name: "Cancel" }).click());
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    // The dialog library gives the focus on its unmount's next task.
    await vi.waitFor(() => expect(document.activeElement).toBe(opener));
  });
});
