import { describe, expect, it } from "vitest";
import type { ChatRow } from "../../model/fleet";
import { projectTooltip, shownRows, sidebarProjects, waitingToggle } from "./sidebar";

const row = (id: string, o: Partial<ChatRow> = {}): ChatRow => ({
  hostId: "local", sessionId: id, hostLabel: "local", title: id, workspacePath: "/w/app", workspaceLabel: null, agent_info: null,
  model_label: null, model: null, branch: null, usage: null, parent: null, createdAtMs: 0, lastSeq: 0, state: "idle",
  pendingApprovals: 0, errored: false, unread: false, lastActivityMs: 0, lastPromptMs: 0, hiddenAtMs: null,
  workspaceHiddenAtMs: null, pinnedAtMs: null, compat: null, hostUp: true, pending: false, ...o,
});

describe("sidebar projects", () => {
  it("groups by folder, newest project first, pinned rows first, forks under their chat but not forks of forks", () => {
    const rows = [
      row("a", { lastPromptMs: 10 }),
      row("b", { lastPromptMs: 30, workspacePath: "/w/lib/" }),
      row("c", { lastPromptMs: 20, pinnedAtMs: 1 }),
      row("d", { lastPromptMs: 40 }),
      row("fork", { lastPromptMs: 50, parent: { session_id: "a" } }),
      row("fork2", { lastPromptMs: 60, parent: { session_id: "fork" } }),
    ];
    const ps = sidebarProjects(rows);
    expect(ps.map((p) => p.name)).toEqual(["app", "lib"]);
    expect(ps[0]?.rows.map((r) => r.sessionId)).toEqual(["c", "d", "a"]);
    expect(ps[0]?.children.get("local:a")?.map((r) => r.sessionId)).toEqual(["fork"]);
    expect(ps.flatMap((p) => p.rows).some((r) => r.sessionId === "fork2")).toBe(false);
  });

  it.each([
    { name: "five of twelve when nothing is marked", marked: [] as number[], open: null, want: 5 },
    { name: "through the eighth when it is marked", marked: [7] as number[], open: null, want: 8 },
    { name: "through the open chat", marked: [] as number[], open: "local:c10", want: 11 },
  ])("$name", ({ marked, open, want }) => {
    const rows = Array.from({ length: 12 }, (_, i) => row(`c${i}`, { lastPromptMs: 100 - i }));
    const p = sidebarProjects(rows)[0]!;
    expect(shownRows(p, open, (r) => marked.includes(Number(r.sessionId.slice(1))))).toBe(want);
  });
});

describe("sidebar project headers and the waiting toggle", () => {
  it.each([
    [{ collapsed: true, summary: "2 waiting · 1 working", health: "up" }, "2 waiting · 1 working\n/w/app\nOn Lab"],
    [{ collapsed: false, summary: "2 waiting · 1 working", health: "up" }, "/w/app\nOn Lab"],
    [{ collapsed: true, summary: "", health: "offline" }, "/w/app\nOn Lab · offline"],
    [{ collapsed: false, summary: "", health: "unhealthy" }, "/w/app\nOn Lab · unhealthy"],
  ] as const)("tooltip %j", (o, text) => expect(projectTooltip({ ...o, path: "/w/app", hostName: "Lab" })).toBe(text));

  it("the toggle shows while chats wait or the filter is on", () => {
    expect(waitingToggle(0, false).shown).toBe(false);
    expect(waitingToggle(0, true).shown).toBe(true);
    expect(waitingToggle(3, false)).toEqual({ shown: true, tooltip: "3 waiting for you across every machine, oldest first" });
  });
});
