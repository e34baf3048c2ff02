// The sidebar's two menus (a chat row's and a project's), which of their items are offered and
// enabled, and the texts of the project archive question.

export type ChatRowAction = "rename" | "fork" | "pin" | "archive" | "delete";

interface SidebarMenuItem<A extends string> {
  action: A;
  label: string;
  disabled: boolean;
  danger?: boolean;
  separatorBefore?: boolean;
}

/** A chat row's menu: every item waits while the chat's machine is offline. */
export function chatRowMenu(o: { pinned: boolean; offline: boolean }): SidebarMenuItem<ChatRowAction>[] {
  return [
    { action: "rename", label: "Rename", disabled: o.offline },
    { action: "fork", label: "Fork chat", disabled: o.offline },
    { action: "pin", label: o.pinned ? "Unpin chat" : "Pin chat", disabled: o.offline },
    { action: "archive", label: "Archive chat", disabled: o.offline },
    { action: "delete", label: "Delete chat", disabled: o.offline, danger: true },
  ];
}

export type ProjectAction = "new-chat" | "worktrees" | "terminal" | "editor" | "rename" | "archive";

/** A project's menu. The editor item shows only with an editor chosen on a wide screen, and
 * opens on an offline machine only when that machine is this one. */
export function projectMenu(o: {
  name: string;
  offline: boolean;
  local: boolean;
  editorName: string | null;
  narrow: boolean;
}): SidebarMenuItem<ProjectAction>[] {
  const items: SidebarMenuItem<ProjectAction>[] = [
    { action: "new-chat", label: `New chat in ${o.name}`, disabled: false },
    { action: "worktrees", label: "Worktrees", disabled: false },
    { action: "terminal", label: `Terminal in ${o.name}`, disabled: o.offline },
  ];
  if (o.editorName !== null && !o.narrow) items.push({ action: "editor", label: `Open in ${o.editorName}`, disabled: o.offline && !o.local });
  items.push({ action: "rename", label: "Rename", disabled: o.offline, separatorBefore: true });
  items.push({ action: "archive", label: "Archive", disabled: o.offline });
  return items;
}

/** The question asked before a project leaves the sidebar. */
export function archiveProjectTexts(name: string, path: string, chats: number): { title: string; body: string; action: string } {
  const body =
    chats === 0
      ? `${path} leaves the sidebar. You can bring it back from Archived.`
      : `All ${chats} chat${chats === 1 ? "" : "s"} in ${path} leave the sidebar. Their agents keep running, and you can bring the project, or any one chat, back from Archived.`;
  return { title: `Archive ${name}?`, body, action: "Archive project" };
}

export interface RowCardInput {
  markLabel: string | null;
  errored: boolean;
  health: "up" | "unhealthy" | "offline";
  pinned: boolean;
  lastActivityMs: number;
  createdAtMs: number;
  agent: string;
  modelLabel: string | null;
  model: string | null;
  branch: string | null;
  workspace: string;
  machine: string;
}

/** The card a chat row's menu shows on touch devices (no tooltips there): the chat's status and
 * the facts a pointer would find in its tooltip. Times are given as (relative, absolute). */
export function rowStatusCard(r: RowCardInput, time: (ms: number) => string): { status: string; lines: Array<[string, string]> } {
  const status = [r.markLabel ?? (r.errored ? "Last turn failed" : "Idle"), r.health === "up" ? "" : `machine ${r.health}`, r.pinned ? "pinned" : ""]
    .filter(Boolean)
    .join(" · ");
  const model = r.modelLabel || r.model || "";
  const lines: Array<[string, string]> = [
    ["Last activity", r.lastActivityMs > 0 ? time(r.lastActivityMs) : ""],
    ["Started", r.createdAtMs > 0 ? time(r.createdAtMs) : ""],
    ["Agent", [r.agent, model].filter(Boolean).join(" · ")],
    ["Branch", r.branch ?? ""],
    ["Workspace", r.workspace],
    ["Machine", r.machine],
  ];
  return { status, lines: lines.filter(([, v]) => v !== "") };
}
