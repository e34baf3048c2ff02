import { describe, expect, it } from "vitest";
import type { ChatRow } from "../../model/fleet";
import { newestAgent, projectTooltip, shownRows, sidebarOrder, sidebarProjects, waitingToggle } from "./sidebar";
import { childrenKey, railItems, railStep, type RailView } from "./sidebarRail";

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
    {
      name: "a fork of a chat whose own parent is not listed hangs under it",
      rows: [row("b", { lastPromptMs: 20, parent: { session_id: "gone" } }), row("c", { lastPromptMs: 30, parent: { session_id: "b" } })],
      tree: { "local:b": ["c"] },
      roots: ["b"],
    },
    {
      name: "a fork of a fork is in neither the roots nor the children",
      rows: [row("a", { lastPromptMs: 10 }), row("b", { lastPromptMs: 20, parent: { session_id: "a" } }), row("c", { lastPromptMs: 30, parent: { session_id: "b" } })],
      tree: { "local:a": ["b"] },
      roots: ["a"],
    },
    {
      name: "a chat naming itself as parent is a root",
      rows: [row("a", { parent: { session_id: "a" } })],
      tree: {},
      roots: ["a"],
    },
    {
      name: "a fork on another machine hangs under its parent",
      rows: [row("a", { lastPromptMs: 10 }), row("f", { hostId: "lab", lastPromptMs: 20, parent: { session_id: "a" } })],
      tree: { "local:a": ["f"] },
      roots: ["a"],
    },
    {
      name: "children newest prompt first",
      rows: [row("a"), row("x", { lastPromptMs: 1, parent: { session_id: "a" } }), row("y", { lastPromptMs: 3, parent: { session_id: "a" } }), row("z", { lastPromptMs: 2, parent: { session_id: "a" } })],
      tree: { "local:a": ["y", "z", "x"] },
      roots: ["a"],
    },
  ])("$name", ({ rows, tree, roots }) => {
    const ps = sidebarProjects(rows);
    expect(ps.flatMap((p) => p.rows.map((r) => r.sessionId))).toEqual(roots);
    expect(Object.fromEntries([...(ps[0]?.children ?? new Map<string, ChatRow[]>())].map(([k, v]) => [k, v.map((r) => r.sessionId)]))).toEqual(tree);
  });

  it("each project holds only its own forks: a new chat takes its own newest agent", () => {
    const rows = [
      row("a", { lastPromptMs: 10, createdAtMs: 1, agent_info: { id: "echo" } }),
      row("b", { lastPromptMs: 20, createdAtMs: 2, workspacePath: "/w/lib", agent_info: { id: "lyra" } }),
      row("f", { lastPromptMs: 30, createdAtMs: 9, workspacePath: "/w/lib", parent: { session_id: "b" }, agent_info: { id: "fork-agent" } }),
    ];
    const [lib, app] = sidebarProjects(rows);
    expect([lib?.path, [...(lib?.children.keys() ?? [])]]).toEqual(["/w/lib", ["local:b"]]);
    expect([app?.path, app?.children.size]).toEqual(["/w/app", 0]);
    expect([newestAgent(lib!), newestAgent(app!)]).toEqual(["fork-agent", "echo"]);
  });

  it("projects without chats follow: kept workspaces, then those of archived chats whose workspace is kept, each once", () => {
    const live = [row("a", { lastPromptMs: 5 })];
    const archived = [
      row("old", { workspacePath: "/w/old" }),
      row("gone", { workspacePath: "/w/gone", workspaceHiddenAtMs: 9 }),
      row("dup", { workspacePath: "/w/kept" }),
      row("again", { workspacePath: "/w/app" }),
    ];
    const kept = [{ hostId: "local", path: "/w/kept", label: "Kept one" }, { hostId: "local", path: "/w/app", label: null }, { hostId: "lab", path: "/srv/x/", label: null }];
    const ps = sidebarProjects(live, new Map([["local\u0000/w/old", "Old app"]]), { kept, archived });
    expect(ps.map((p) => [p.path, p.name, p.rows.length])).toEqual([["/w/app", "app", 1], ["/w/kept", "Kept one", 0], ["/srv/x/", "x", 0], ["/w/old", "Old app", 0]]);
  });

  it("projects whose newest prompts tie keep the machines list's order", () => {
    const rows = [row("l1", { hostId: "lab", lastPromptMs: 7 }), row("a", { lastPromptMs: 7 }), row("b", { lastPromptMs: 3, hostId: "lab", workspacePath: "/w/b" })];
    expect(sidebarProjects(rows, new Map(), { hostOrder: ["local", "lab"] }).map((p) => `${p.hostId} ${p.path}`)).toEqual(["local /w/app", "lab /w/app", "lab /w/b"]);
    expect(sidebarProjects(rows, new Map(), { hostOrder: ["lab", "local"] }).map((p) => `${p.hostId} ${p.path}`)).toEqual(["lab /w/app", "local /w/app", "lab /w/b"]);
  });

  it("the shortcut order walks each project's roots with their forks, leaving out chats being created", () => {
    const rows = [
      row("a", { lastPromptMs: 10 }),
      row("f", { lastPromptMs: 1, parent: { session_id: "a" } }),
      row("p", { lastPromptMs: 50, workspacePath: "/w/lib", pending: true }),
      row("b", { lastPromptMs: 40, workspacePath: "/w/lib" }),
      row("c", { lastPromptMs: 5 }),
    ];
    expect(sidebarOrder(sidebarProjects(rows)).map((r) => r.sessionId)).toEqual(["b", "a", "f", "c"]);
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

describe("the sidebar under the keyboard", () => {
  // Project app: a (with fork f), b .. g (7 roots, 5 shown, a more line); project lib: x.
  const rows = [
    ...["a", "b", "c", "d", "e", "g", "h"].map((id, i) => row(id, { lastPromptMs: 100 - i })),
    row("f", { lastPromptMs: 50, parent: { session_id: "a" } }),
    row("x", { lastPromptMs: 10, workspacePath: "/w/lib" }),
  ];
  const projects = sidebarProjects(rows);
  const none = new Set<string>();
  const view = (o: Partial<RailView> = {}): RailView => ({ collapsed: none, expanded: none, hiddenChildren: none, ...o });
  const keys = (v: RailView) => railItems(projects, v, null, () => false).map((i) => i.key.split("\u0000").join("|"));

  it("lists headers, shown rows with their forks and more lines in order; folds hide what they hold", () => {
    expect(keys(view())).toEqual([
      "project:local|/w/app", "chat:local:a", "chat:local:f", "chat:local:b", "chat:local:c", "chat:local:d", "chat:local:e", "more:local|/w/app",
      "project:local|/w/lib", "chat:local:x",
    ]);
    const app = projects[0]!.key;
    expect(keys(view({ collapsed: new Set([app]) }))).toEqual(["project:local|/w/app", "project:local|/w/lib", "chat:local:x"]);
    expect(keys(view({ hiddenChildren: new Set([childrenKey(rows[0]!)]) }))).not.toContain("chat:local:f");
    // Expanded, every row shows and the line (now "Show less") stays.
    expect(keys(view({ expanded: new Set([app]) })).slice(7)).toEqual(["chat:local:g", "chat:local:h", "more:local|/w/app", "project:local|/w/lib", "chat:local:x"]);
  });

  it.each([
    ["chat:local:a", "ArrowDown", { focus: "chat:local:f" }],
    ["chat:local:f", "ArrowUp", { focus: "chat:local:a" }],
    ["project:local\u0000/w/app", "ArrowUp", null],
    ["chat:local:x", "ArrowDown", null],
    ["chat:local:c", "Home", { focus: "project:local\u0000/w/app" }],
    ["chat:local:c", "End", { focus: "chat:local:x" }],
    // Right opens what is closed, else moves down when open; Left closes, else goes to the parent.
    ["chat:local:a", "ArrowRight", { focus: "chat:local:f" }],
    ["chat:local:a", "ArrowLeft", { fold: "local\u0000chat:a", open: false }],
    ["chat:local:f", "ArrowLeft", { focus: "chat:local:a" }],
    ["chat:local:b", "ArrowLeft", { focus: "project:local\u0000/w/app" }],
    ["chat:local:b", "ArrowRight", null],
    ["more:local\u0000/w/app", "ArrowLeft", { focus: "project:local\u0000/w/app" }],
    ["project:local\u0000/w/lib", "ArrowLeft", { fold: "local\u0000/w/lib", open: false }],
    ["project:local\u0000/w/lib", "ArrowRight", { focus: "chat:local:x" }],
    ["chat:local:a", "Enter", null],
  ])("from %s, %s", (at, key, step) => expect(railStep(railItems(projects, view(), null, () => false), at, key)).toEqual(step));

  it("Right opens a collapsed project and a chat's hidden forks", () => {
    const app = projects[0]!.key;
    const items = railItems(projects, view({ collapsed: new Set([app]) }), null, () => false);
    expect(railStep(items, `project:${app}`, "ArrowRight")).toEqual({ fold: app, open: true });
    const hidden = railItems(projects, view({ hiddenChildren: new Set([childrenKey(rows[0]!)]) }), null, () => false);
    expect(railStep(hidden, "chat:local:a", "ArrowRight")).toEqual({ fold: childrenKey(rows[0]!), open: true });
  });
});
