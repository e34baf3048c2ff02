import { describe, expect, it } from "vitest";
import { maxShownTitle, type ChatRow } from "../../model/fleet";
import { nextSelection, paletteSections } from "./palette";

let n = 0;
function row(o: Partial<ChatRow>): ChatRow {
  n += 1;
  return {
    hostId: "local", sessionId: `s${n}`, hostLabel: "local", title: `Chat ${n}`, workspacePath: "/w/app", workspaceLabel: null,
    agent_info: { id: "echo", display_name: "Echo" }, model_label: null, model: null, branch: null, usage: null, parent: null,
    createdAtMs: n, lastSeq: 0, state: "idle", pendingApprovals: 0, errored: false, unread: false, lastActivityMs: n, lastPromptMs: n,
    hiddenAtMs: null, workspaceHiddenAtMs: null, pinnedAtMs: null, compat: null, hostUp: true, pending: false, ...o,
  };
}
const opts = { canStartChats: true, phone: false };
const values = (q: string, rows: ChatRow[], o = opts) =>
  paletteSections(rows, q, o).map((s) => [s.heading, s.entries.map((e) => (e.kind === "chat" ? e.title : e.kind === "project" ? `new:${e.name}` : e.label))]);

describe("chat search palette", () => {
  const rows = [
    row({ title: "Fix login", unread: true, workspacePath: "/w/auth" }),
    row({ title: "Refactor parser", state: "running" }),
    row({ title: "Fix flaky test", state: "running", hostUp: false, workspacePath: "/w/ci" }),
    row({ title: "Write docs", pendingApprovals: 1, workspacePath: "/w/docs" }),
    row({ title: "Unread idle", unread: true, workspacePath: "/w/misc" }),
    row({ title: "", workspacePath: "/w/misc" }),
  ];

  it("an empty query lists 5 recent chats, 3 projects and every destination", () => {
    expect(values("", rows)).toEqual([
      ["Recent chats", ["New chat", "Unread idle", "Write docs", "Fix flaky test", "Refactor parser"]],
      ["Projects", ["new:misc", "new:docs", "new:ci"]],
      ["Go to", ["Options", "Worktrees", "Archived", "Usage", "Add a machine"]],
    ]);
    expect(values("", rows, { canStartChats: false, phone: true }).map((s) => s[0])).toEqual(["Recent chats", "Go to"]);
    expect(values("", rows, { canStartChats: false, phone: true })[1]?.[1]).not.toContain("Add a machine");
  });

  it.each([
    // Each filter, and two at once (a row passes on any); no projects and no destinations with a filter.
    ["running", [["Chats", ["Refactor parser"]]]],
    ["attention", [["Chats", ["Unread idle", "Write docs", "Fix login"]]]],
    ["status:unread fix", [["Chats", ["Fix login"]]]],
    ["UNREAD running running", [["Chats", ["Unread idle", "Refactor parser", "Fix login"]]]],
    ["status:running zzz", []],
  ])("%s", (q, out) => expect(values(q, rows)).toEqual(out));

  it("text ranks chats by title and project, splits the bold positions, and searches destinations by label", () => {
    const s = paletteSections(rows, "fix", opts);
    const chats = s[0]?.entries ?? [];
    // Equal scores: the more recent activity first.
    expect(chats.map((e) => e.kind === "chat" && e.title)).toEqual(["Fix flaky test", "Fix login"]);
    expect(chats[1]?.kind === "chat" && chats[1].titleHits).toEqual([0, 1, 2]);
    const byProject = paletteSections(rows, "docs", opts)[0]?.entries[0];
    expect(byProject?.kind === "chat" && [byProject.title, byProject.titleHits, byProject.projectHits]).toEqual(["Write docs", [6, 7, 8, 9], []]);
    // A title longer than what is searched leaves the project searchable, its letters in place.
    const long = paletteSections([row({ title: `Huge ${"x".repeat(5000)}`, workspacePath: "/w/payments" })], "payments", opts)[0]?.entries[0];
    expect(long?.kind === "chat" && [long.titleHits, long.projectHits]).toEqual([[], [0, 1, 2, 3, 4, 5, 6, 7]]);
    // Its row shows the start of it, as every row that lays a title out does.
    expect(long?.kind === "chat" && long.title).toBe(`Huge ${"x".repeat(maxShownTitle - 5)}…`);
    const goto = paletteSections(rows, "work", opts).find((x) => x.heading === "Go to")?.entries[0];
    expect(goto?.kind === "goto" && [goto.label, goto.hit]).toEqual(["Worktrees", [0, 4]]);
  });

  it("a project starts with the agent of its most recently created chat", () => {
    const two = [row({ workspacePath: "/w/x", agent_info: { id: "old" } }), row({ workspacePath: "/w/x", agent_info: { id: "new" }, lastActivityMs: 0 })];
    const p = paletteSections(two, "", opts).find((x) => x.heading === "Projects")?.entries[0];
    expect(p?.kind === "project" && [p.value, p.agent]).toEqual(["project:local:/w/x", "new"]);
  });

  it("the selection goes to the first entry on a new query, else stays on its entry while listed", () => {
    expect(nextSelection(["a", "b"], "b", false)).toBe("b");
    expect(nextSelection(["a", "b"], "b", true)).toBe("a");
    expect(nextSelection(["a", "c"], "b", false)).toBe("a");
    expect(nextSelection([], "b", false)).toBeNull();
  });
});
