import { describe, expect, it } from "vitest";
import { archiveProjectTexts, chatRowMenu, projectMenu, rowStatusCard, type RowCardInput } from "./sidebarMenus";

const shown = (items: { label: string; disabled: boolean }[]) => items.map((i) => `${i.label}${i.disabled ? " (off)" : ""}`);

describe("the sidebar's menus", () => {
  it.each([
    [{ pinned: false, offline: false }, ["Rename", "Fork chat", "Pin chat", "Archive chat", "Delete chat"]],
    [{ pinned: true, offline: false }, ["Rename", "Fork chat", "Unpin chat", "Archive chat", "Delete chat"]],
    // While the machine is offline every item of the chat menu waits.
    [{ pinned: true, offline: true }, ["Rename (off)", "Fork chat (off)", "Unpin chat (off)", "Archive chat (off)", "Delete chat (off)"]],
  ])("a chat row's menu %#", (o, labels) => expect(shown(chatRowMenu(o))).toEqual(labels));

  it.each([
    [{ offline: false, local: false, editorName: "Zed", narrow: false }, ["New chat in app", "Worktrees", "Terminal in app", "Open in Zed", "Rename", "Archive"]],
    // No editor chosen, or a narrow screen: no editor item.
    [{ offline: false, local: false, editorName: null, narrow: false }, ["New chat in app", "Worktrees", "Terminal in app", "Rename", "Archive"]],
    [{ offline: false, local: false, editorName: "Zed", narrow: true }, ["New chat in app", "Worktrees", "Terminal in app", "Rename", "Archive"]],
    // Offline: the terminal, rename and archive wait; the editor opens only on this machine.
    [{ offline: true, local: false, editorName: "Zed", narrow: false },
      ["New chat in app", "Worktrees", "Terminal in app (off)", "Open in Zed (off)", "Rename (off)", "Archive (off)"]],
    [{ offline: true, local: true, editorName: "Zed", narrow: false },
      ["New chat in app", "Worktrees", "Terminal in app (off)", "Open in Zed", "Rename (off)", "Archive (off)"]],
  ])("a project's menu %#", (o, labels) => expect(shown(projectMenu({ name: "app", ...o }))).toEqual(labels));

  it("a separator comes before the project's Rename", () => {
    expect(projectMenu({ name: "app", offline: false, local: true, editorName: null, narrow: false }).filter((i) => i.separatorBefore).map((i) => i.label)).toEqual(["Rename"]);
  });

  it.each([
    [0, "/w/app leaves the sidebar. You can bring it back from Archived."],
    [1, "All 1 chat in /w/app leave the sidebar. Their agents keep running, and you can bring the project, or any one chat, back from Archived."],
    [3, "All 3 chats in /w/app leave the sidebar. Their agents keep running, and you can bring the project, or any one chat, back from Archived."],
  ])("archiving a project with %i chats asks first", (n, body) =>
    expect(archiveProjectTexts("app", "/w/app", n)).toEqual({ title: "Archive app?", body, action: "Archive project" }));

  const card: RowCardInput = {
    markLabel: null, errored: false, health: "up", pinned: false, lastActivityMs: 2000, createdAtMs: 1000, agent: "Codex",
    modelLabel: "GPT-5", model: "gpt-5", branch: "feat", workspace: "/w/app", machine: "This machine",
  };
  it.each<[Partial<RowCardInput>, string]>([
    [{}, "Idle"],
    [{ errored: true }, "Last turn failed"],
    // A mark wins over a failed last turn.
    [{ markLabel: "Waiting for you", errored: true }, "Waiting for you"],
    [{ health: "offline", pinned: true }, "Idle · machine offline · pinned"],
    [{ markLabel: "Working", health: "unhealthy" }, "Working · machine unhealthy"],
  ])("a row's card on touch devices reads its status %#", (o, status) => expect(rowStatusCard({ ...card, ...o }, String).status).toBe(status));

  it("a row's card lists what is known, the agent with its model label, else its model", () => {
    expect(rowStatusCard(card, (ms) => `t${ms}`).lines).toEqual([
      ["Last activity", "t2000"], ["Started", "t1000"], ["Agent", "Codex · GPT-5"], ["Branch", "feat"], ["Workspace", "/w/app"], ["Machine", "This machine"],
    ]);
    expect(rowStatusCard({ ...card, modelLabel: null, branch: null, lastActivityMs: 0 }, String).lines.map(([k, v]) => `${k}: ${v}`)).toEqual([
      "Started: 1000", "Agent: Codex · gpt-5", "Workspace: /w/app", "Machine: This machine",
    ]);
  });
});
