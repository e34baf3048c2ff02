// The sidebar's projects: chats grouped by machine and workspace folder, forks under the chat
// they came from, newest work first, pinned chats first within a project, and how many rows a
// project shows before its "more" line.
import type { ChatRow } from "../../model/fleet";
import { projectName } from "../../model/fleet";

export interface SidebarProject {
  key: string;
  hostId: string;
  path: string;
  name: string;
  rows: ChatRow[];
  children: ReadonlyMap<string, ChatRow[]>;
}

export const rowsBeforeMore = 5;

export const rowKey = (r: { hostId: string; sessionId: string }): string => `${r.hostId}:${r.sessionId}`;
export const projectKey = (hostId: string, path: string): string => `${hostId}\u0000${path}`;

const parentId = (r: ChatRow): string | null => {
  const p = r.parent;
  return p && typeof p.session_id === "string" ? p.session_id : null;
};

const newestFirst = (a: ChatRow, b: ChatRow) => b.lastPromptMs - a.lastPromptMs;

/** Projects in order of their newest root chat; the host order breaks ties. */
export function sidebarProjects(rows: readonly ChatRow[], labels: ReadonlyMap<string, string> = new Map()): SidebarProject[] {
  const byId = new Map(rows.map((r) => [rowKey(r), r]));
  const roots: ChatRow[] = [];
  const children = new Map<string, ChatRow[]>();
  for (const r of rows) {
    const p = parentId(r);
    const parent = p !== null && p !== r.sessionId ? byId.get(`${r.hostId}:${p}`) : undefined;
    if (parent && parentId(parent) === null) {
      const list = children.get(rowKey(parent)) ?? [];
      list.push(r);
      children.set(rowKey(parent), list);
    } else if (!parent) {
      roots.push(r);
    }
    // A fork of a fork is left out of the tree.
  }
  for (const list of children.values()) list.sort(newestFirst);
  const sorted = [...roots].sort(newestFirst);
  const projects = new Map<string, SidebarProject>();
  for (const r of sorted) {
    const key = projectKey(r.hostId, r.workspacePath);
    let p = projects.get(key);
    if (!p) {
      p = { key, hostId: r.hostId, path: r.workspacePath, name: projectName(r.workspacePath, labels.get(key) ?? r.workspaceLabel), rows: [], children };
      projects.set(key, p);
    }
    p.rows.push(r);
  }
  const out = [...projects.values()];
  for (const p of out) {
    const pinned = p.rows.filter((r) => r.pinnedAtMs !== null);
    const rest = p.rows.filter((r) => r.pinnedAtMs === null);
    p.rows = [...pinned, ...rest];
  }
  return out.sort((a, b) => Math.max(...b.rows.map((r) => r.lastPromptMs)) - Math.max(...a.rows.map((r) => r.lastPromptMs)));
}

/** Rows shown when the project is not expanded: at least 5, and through the last marked, pinned or open row. */
export function shownRows(p: SidebarProject, openKey: string | null, marked: (r: ChatRow) => boolean): number {
  let last = -1;
  p.rows.forEach((r, i) => {
    const kids = p.children.get(rowKey(r)) ?? [];
    if (marked(r) || r.pinnedAtMs !== null || rowKey(r) === openKey || kids.some((k) => marked(k) || rowKey(k) === openKey)) last = i;
  });
  return Math.min(p.rows.length, Math.max(rowsBeforeMore, last + 1));
}

/** The chat title as the sidebar shows it. */
export const rowTitle = (r: ChatRow): string => r.title.trim() || "New chat";

/** A project header's tooltip: the summary of its marks (while collapsed), its path, and its
 * machine with the machine's state when it is not up. */
export function projectTooltip(o: { collapsed: boolean; summary: string; path: string; hostName: string; health: "up" | "unhealthy" | "offline" }): string {
  const on = `On ${o.hostName}${o.health === "up" ? "" : ` · ${o.health}`}`;
  return [o.collapsed ? o.summary : "", o.path, on].filter(Boolean).join("\n");
}

/** The "Waiting for you" toggle: shown while chats wait or the filter is on. */
export function waitingToggle(count: number, on: boolean): { shown: boolean; tooltip: string } {
  return { shown: count > 0 || on, tooltip: `${count} waiting for you across every machine, oldest first` };
}

/** The agent a project's new chat starts with: that of its most recently created chat. */
export function newestAgent(p: SidebarProject): string {
  const rows = [...p.rows, ...[...p.children.values()].flat()];
  let newest: ChatRow | null = null;
  for (const r of rows) if (newest === null || r.createdAtMs > newest.createdAtMs) newest = r;
  const id = newest?.agent_info?.id;
  return typeof id === "string" ? id : "";
}
