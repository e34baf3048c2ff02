// The sidebar's projects: chats grouped by machine and workspace folder, forks under the chat
// they came from, newest work first, pinned chats first within a project, and how many rows a
// project shows before its "more" line.
import type { ChatRow } from "../../model/fleet";
import { chatTitle, projectName } from "../../model/fleet";
import { parentsInList } from "../../model/forks";

export interface SidebarProject {
  key: string;
  hostId: string;
  path: string;
  name: string;
  rows: ChatRow[];
  children: ReadonlyMap<string, ChatRow[]>;
}

const rowsBeforeMore = 5;

export const rowKey = (r: { hostId: string; sessionId: string }): string => `${r.hostId}:${r.sessionId}`;
const projectKey = (hostId: string, path: string): string => `${hostId}\u0000${path}`;

const newestFirst = (a: ChatRow, b: ChatRow) => b.lastPromptMs - a.lastPromptMs;

/** What else the sidebar lists beside the chats: projects without chats and the machines' order. */
interface SidebarExtras {
  /** The machines' workspaces that are not archived, in order. */
  kept?: readonly { hostId: string; path: string; label: string | null }[];
  /** Archived chats: their projects stay listed while their workspace is not archived. */
  archived?: readonly ChatRow[];
  /** The machines list's order, which breaks ties between projects. */
  hostOrder?: readonly string[];
}

/** Projects in order of their newest root chat (the machines' order breaks ties), then the
 * projects without chats: kept workspaces, then those of archived chats. */
export function sidebarProjects(rows: readonly ChatRow[], labels: ReadonlyMap<string, string> = new Map(), extras: SidebarExtras = {}): SidebarProject[] {
  const parents = parentsInList(rows);
  const roots: ChatRow[] = [];
  const children = new Map<string, ChatRow[]>();
  for (const r of rows) {
    const parent = parents.get(r);
    if (!parent) roots.push(r);
    else if (!parents.has(parent)) {
      const list = children.get(rowKey(parent)) ?? [];
      list.push(r);
      children.set(rowKey(parent), list);
    }
    // A fork of a listed fork is left out of the tree.
  }
  for (const list of children.values()) list.sort(newestFirst);
  const sorted = [...roots].sort(newestFirst);
  const projects = new Map<string, SidebarProject & { children: Map<string, ChatRow[]> }>();
  const add = (hostId: string, path: string, label: string | null) => {
    const key = projectKey(hostId, path);
    let p = projects.get(key);
    if (!p) {
      p = { key, hostId, path, name: projectName(path, labels.get(key) ?? label), rows: [], children: new Map() };
      projects.set(key, p);
    }
    return p;
  };
  for (const r of sorted) {
    const p = add(r.hostId, r.workspacePath, r.workspaceLabel);
    p.rows.push(r);
    // Each project holds the forks of its own root chats only.
    const kids = children.get(rowKey(r));
    if (kids) p.children.set(rowKey(r), kids);
  }
  const withChats = [...projects.values()];
  for (const p of withChats) {
    const pinned = p.rows.filter((r) => r.pinnedAtMs !== null);
    const rest = p.rows.filter((r) => r.pinnedAtMs === null);
    p.rows = [...pinned, ...rest];
  }
  const order = [...(extras.hostOrder ?? [])];
  for (const r of sorted) if (!order.includes(r.hostId)) order.push(r.hostId);
  const newest = new Map(withChats.map((p) => [p, Math.max(...p.rows.map((r) => r.lastPromptMs))]));
  const place = new Map(withChats.map((p, i) => [p, i]));
  withChats.sort((a, b) => newest.get(b)! - newest.get(a)! || order.indexOf(a.hostId) - order.indexOf(b.hostId) || place.get(a)! - place.get(b)!);
  const empty: SidebarProject[] = [];
  const addEmpty = (hostId: string, path: string, label: string | null) => {
    if (projects.has(projectKey(hostId, path))) return;
    empty.push(add(hostId, path, label));
  };
  for (const k of extras.kept ?? []) addEmpty(k.hostId, k.path, k.label);
  for (const r of extras.archived ?? []) if (r.workspaceHiddenAtMs === null) addEmpty(r.hostId, r.workspacePath, r.workspaceLabel);
  return [...withChats, ...empty];
}

/** The sidebar's projects from the fleet's lists, the machines taken in the machines list's order. */
export function fleetProjects(
  m: { sidebarRows: readonly ChatRow[]; projectLabels: ReadonlyMap<string, string>; keptProjects: SidebarExtras["kept"]; archivedRows: readonly ChatRow[] },
  hostOrder: readonly string[],
): SidebarProject[] {
  return sidebarProjects(m.sidebarRows, m.projectLabels, { kept: m.keptProjects, archived: m.archivedRows, hostOrder });
}

/** The order the next-chat and previous-chat shortcuts walk: each project's root rows, each
 * followed by its forks; chats still being created left out. */
export function sidebarOrder(projects: readonly SidebarProject[]): ChatRow[] {
  const out: ChatRow[] = [];
  for (const p of projects) {
    for (const r of p.rows) {
      out.push(r);
      out.push(...(p.children.get(rowKey(r)) ?? []));
    }
  }
  return out.filter((r) => !r.pending);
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
export const rowTitle = (r: ChatRow): string => chatTitle(r.title);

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
