import { describe, expect, it } from "vitest";
import type { ChatRow } from "../../model/fleet";
import { attemptId, collabChats, destinationTooltip, mentionGroups, type Destination, type PickerInput } from "./mentionPicker";

const row = (id: string, o: Partial<ChatRow> = {}): ChatRow => ({
  hostId: "local", sessionId: id, hostLabel: "This machine", title: id, workspacePath: "/w/app", workspaceLabel: null,
  agent_info: { id: "echo", display_name: "Echo" }, model_label: null, model: null, branch: null, usage: null, parent: null, createdAtMs: 0,
  lastSeq: 0, state: "idle", pendingApprovals: 0, errored: false, unread: false, lastActivityMs: 0, lastPromptMs: 0, hiddenAtMs: null,
  workspaceHiddenAtMs: null, pinnedAtMs: null, compat: null, hostUp: true, pending: false, ...o,
});

const input = (o: Partial<PickerInput>): PickerInput => ({
  query: "", hostId: "local", hostLabel: "This machine", sessionId: "me", machine: "m1", agents: [], rows: [], collab: [], ...o,
});
const labels = (i: PickerInput, title: string) => mentionGroups(i).find((g) => g.title === title)?.options.map((o) => o.label);

describe("the @ picker's groups", () => {
  it("orders agents, chats to send to and chats to attach; outside a chat there is nothing to send to", () => {
    const i = input({ agents: [{ hostId: "local", hostLabel: "This machine", id: "echo", name: "Echo" }], rows: [row("me"), row("other")] });
    expect(mentionGroups(i).map((g) => g.title)).toEqual(["Start an agent", "Send to a chat", "Attach a chat · read-only"]);
    expect(mentionGroups({ ...i, sessionId: "" }).map((g) => g.title)).toEqual(["Start an agent", "Attach a chat · read-only"]);
  });

  it("lists other machines' agents only once a query is typed, named with their machine", () => {
    const agents = [
      { hostId: "local", hostLabel: "This machine", id: "echo", name: "Echo" },
      { hostId: "box", hostLabel: "Build box", id: "echo", name: "Echo" },
    ];
    expect(labels(input({ agents }), "Start an agent")).toEqual(["Echo"]);
    expect(labels(input({ agents, query: "ec" }), "Start an agent")).toEqual(["Echo", "Echo on Build box"]);
    const there = mentionGroups(input({ agents, query: "ec" }))[0]?.options[1];
    expect(there?.kind === "agent" && there.reference).toEqual({ type: "agent_target", agent_id: "echo", display_name: "Echo", machine: "box", machine_name: "Build box" });
  });

  it("sends to the parent first, then its other children, this chat's children and the machine's other chats, each once", () => {
    const rows = [
      row("me", { parent: { session_id: "dad" } }),
      row("stranger", { title: "Stranger" }),
      row("kid", { title: "Kid", parent: { session_id: "me" } }),
      row("sister", { title: "Sister", parent: { session_id: "dad" } }),
      row("dad", { title: "Dad" }),
      row("gone", { title: "Gone", hiddenAtMs: 1 }),
      row("far", { title: "Far", hostId: "box", hostLabel: "Build box" }),
    ];
    const collab = collabChats({
      chats: [
        { handle: "m1/kid", session_id: "kid", title: "Kid", agent_id: "echo", machine_name: "This machine" },
        { handle: "m2/x", session_id: "x", title: "Remote helper", agent_id: "coder", machine_name: "Other desk", accepts_messages: true },
        { handle: "m2/y", session_id: "y", title: "Paused", accepts_messages: false },
        { handle: "m2/z", session_id: "z", title: "Archived", archived: true },
        { title: "no id" },
      ],
    });
    const groups = mentionGroups(input({ rows, collab, query: "" }));
    const send = groups.find((g) => g.title === "Send to a chat");
    expect(send?.options.map((o) => o.label)).toEqual(["Dad", "Sister", "Kid", "Stranger"]);
    expect(send?.hidden).toBe(1);
    const typed = mentionGroups(input({ rows, collab, query: "he" })).find((g) => g.title === "Send to a chat");
    expect(typed?.options.map((o) => [o.label, o.detail])).toEqual([["Remote helper", "coder on Other desk"]]);
    const dad = send?.options[0];
    expect(dad?.kind === "dest" && dad.destination).toEqual({ handle: "m1/dad", title: "Dad", agent_id: "echo", machine_name: "This machine", reply_to: null, request: null });
  });

  it.each([
    { name: "while the machine is asked, only the search's chats, with their own handles", machine: undefined, handles: ["m1/kid"] },
    { name: "a machine without an id sends to bare chat ids", machine: null, handles: ["kid", "other"] },
    { name: "a known machine names itself in each handle", machine: "m1", handles: ["m1/kid", "m1/other"] },
  ])("$name", ({ machine, handles }) => {
    const rows = [row("me"), row("kid", { title: "Kid", parent: { session_id: "me" } }), row("other", { title: "Other" })];
    const collab = collabChats({ chats: [{ handle: "m1/kid", session_id: "kid", title: "Kid", agent_id: "echo", machine_name: "This machine", accepts_messages: true }] });
    const send = mentionGroups(input({ rows, collab, machine })).find((g) => g.title === "Send to a chat");
    expect(send?.options.map((o) => (o.kind === "dest" ? o.destination.handle : o.kind))).toEqual(handles);
  });

  it("attaches any other listed chat, newest prompt first, with agent, folder and the machine when it is another", () => {
    const rows = [
      row("me"),
      row("a", { title: "Alpha", lastPromptMs: 1, workspaceLabel: "App" }),
      row("b", { title: "", lastPromptMs: 3, hostId: "box", hostLabel: "Build box", workspacePath: "/srv/api/" }),
      row("c", { title: "Hidden project", workspaceHiddenAtMs: 5 }),
    ];
    const attach = mentionGroups(input({ rows })).find((g) => g.title === "Attach a chat · read-only");
    expect(attach?.options.map((o) => [o.label, o.detail])).toEqual([
      ["Untitled chat", "Echo · api · Build box"],
      ["Alpha", "Echo · App"],
    ]);
  });

  it("caps each group idle and typed and ranks a label start before a word start before a word inside", () => {
    const rows = ["x-build", "rebuild", "build", "b1", "b2", "b3", "b4", "b5", "b6"].map((t, n) => row(t, { title: t, lastPromptMs: n }));
    const attach = (query: string) => mentionGroups(input({ rows, query })).find((g) => g.title === "Attach a chat · read-only");
    expect(attach("")?.options.length).toBe(3);
    expect(attach("")?.hidden).toBe(6);
    expect(attach("build")?.options.map((o) => o.label)).toEqual(["build", "x-build", "rebuild"]);
    expect(attach("b")?.options.length).toBe(6);
  });
});

describe("destinations", () => {
  const d: Destination = { handle: "m1/a", title: "Helper", agent_id: "echo", machine_name: "Desk", reply_to: null, request: { id: "r1", text: "hi" } };
  it("reuses the last attempt's request id for the same text only", () => {
    expect(attemptId(d, "hi", () => "new")).toBe("r1");
    expect(attemptId(d, "hi again", () => "new")).toBe("new");
    expect(attemptId({ ...d, request: null }, "hi", () => "new")).toBe("new");
  });
  it("says where the message goes", () => {
    expect(destinationTooltip(d, "Echo")).toBe("Sends to Echo — Helper on Desk, not to this chat's agent");
    expect(destinationTooltip({ ...d, title: " ", machine_name: "" }, "Echo")).toBe("Sends to Echo — Untitled chat, not to this chat's agent");
  });
});
