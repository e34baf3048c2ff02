import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import { updatesStore } from "../../../machines/updates";
import { hostConnectionStore } from "../../../stores/hostConnection";
import { EditorControl } from "./EditorControl";
import type { EditorOpenFlow } from "./useEditor";

afterEach(() => {
  cleanup();
  updatesStore.setState({ byHost: {} });
  hostConnectionStore.setState({ compat: {} });
});

const editor = { id: "zed", name: "Zed", installed: true };
const problem = { kind: "update_gw" as const, message: "The gateway is too old to open editors (Options › Machines)", editor: "zed", hostId: "lab", path: "/w" };
const flow: EditorOpenFlow = { busy: false, problem, open: async () => {}, installAndOpen: async () => {}, dismiss: () => {} };

describe("an outdated gateway's open problem", () => {
  it.each([
    { name: "a push in progress shows its progress, not the old note", update: { sending: { version: "0.5.0", sent: 1_000_000, total: 2_000_000 }, syncNote: "Earlier refusal" }, line: "Sending Gateway 0.5.0 · 1.0 of 2.0 MB…" },
    { name: "an update waiting for idle chats says so", update: { pending: { version: "0.5.0", whenIdle: true } }, line: "Updating to 0.5.0 once its chats are idle…" },
    { name: "nothing in progress shows the sync note", update: { syncNote: "This app’s gateway is built for linux-x64; that machine is darwin-arm64." }, line: "This app’s gateway is built for linux-x64; that machine is darwin-arm64." },
  ])("$name", ({ update, line }) => {
    hostConnectionStore.setState({ compat: { lab: { state: "outdated", gateway_version: "0.4.0", expected_gw_version: "0.5.0", local_platform: "linux-x64" } } });
    updatesStore.setState({ byHost: { lab: update } });
    render(<EditorControl editors={[editor]} current={editor} flow={flow} hostId="lab" path="/w" compact={false} onChoose={() => {}} />);
    expect(screen.getByText("The gateway is too old to open editors")).toBeTruthy();
    expect(screen.getByRole("button", { name: /^Sync(ing…| version)$/ })).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe(line);
    expect(screen.queryByText("Earlier refusal")).toBeNull();
  });
});
