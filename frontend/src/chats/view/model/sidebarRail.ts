// The sidebar as the keyboard walks it: the shown project headers, chat rows and "more" lines in
// order, and where Up, Down, Home, End, Left and Right go from one of them.
import type { ChatRow } from "../../model/fleet";
import { rowKey, shownRows, type SidebarProject } from "./sidebar";

export interface RailView {
  /** Projects whose rows are hidden, by project key. */
  collapsed: ReadonlySet<string>;
  /** Projects showing all their rows. */
  expanded: ReadonlySet<string>;
  /** Chats whose forks are hidden, by children key. */
  hiddenChildren: ReadonlySet<string>;
}

export interface RailItem {
  key: string;
  kind: "project" | "chat" | "more";
  /** The item Left moves to: a child's root chat, a root chat's or more line's project. */
  parent: string | null;
  /** Whether Right or Left can open or close something here. */
  fold: "open" | "closed" | null;
  /** The project or chat the item folds (a project key or a children key). */
  foldKey: string | null;
  row: ChatRow | null;
}

export const childrenKey = (r: { hostId: string; sessionId: string }): string => `${r.hostId}\u0000chat:${r.sessionId}`;
export const railProjectKey = (projectKey: string): string => `project:${projectKey}`;
export const railChatKey = (r: { hostId: string; sessionId: string }): string => `chat:${rowKey(r)}`;
export const railMoreKey = (projectKey: string): string => `more:${projectKey}`;

/** The rows a project shows now: all when expanded, else through its last row worth seeing. */
export function visibleRowCount(p: SidebarProject, view: RailView, openKey: string | null, marked: (r: ChatRow) => boolean): number {
  return view.expanded.has(p.key) ? p.rows.length : shownRows(p, openKey, marked);
}

export function railItems(projects: readonly SidebarProject[], view: RailView, openKey: string | null, marked: (r: ChatRow) => boolean): RailItem[] {
  const out: RailItem[] = [];
  for (const p of projects) {
    const head = railProjectKey(p.key);
    const collapsed = view.collapsed.has(p.key);
    out.push({ key: head, kind: "project", parent: null, fold: collapsed ? "closed" : "open", foldKey: p.key, row: null });
    if (collapsed) continue;
    const n = visibleRowCount(p, view, openKey, marked);
    for (const r of p.rows.slice(0, n)) {
      const kids = p.children.get(rowKey(r)) ?? [];
      const hidden = view.hiddenChildren.has(childrenKey(r));
      const self = railChatKey(r);
      out.push({ key: self, kind: "chat", parent: head, fold: kids.length === 0 ? null : hidden ? "closed" : "open", foldKey: childrenKey(r), row: r });
      if (hidden) continue;
      for (const c of kids) out.push({ key: railChatKey(c), kind: "chat", parent: self, fold: null, foldKey: null, row: c });
    }
    if (p.rows.length > shownRows(p, openKey, marked)) out.push({ key: railMoreKey(p.key), kind: "more", parent: head, fold: null, foldKey: null, row: null });
  }
  return out;
}

type RailStep = { focus: string } | { fold: string; open: boolean } | null;

/** Where a key takes the keyboard from the item `at`; null when it stays. */
export function railStep(items: readonly RailItem[], at: string, key: string): RailStep {
  const i = items.findIndex((x) => x.key === at);
  if (i < 0 || items.length === 0) return null;
  const it = items[i]!;
  const to = (j: number): RailStep => (j >= 0 && j < items.length && j !== i ? { focus: items[j]!.key } : null);
  switch (key) {
    case "ArrowDown":
      return to(i + 1);
    case "ArrowUp":
      return to(i - 1);
    case "Home":
      return to(0);
    case "End":
      return to(items.length - 1);
    case "ArrowRight":
      if (it.fold === "closed" && it.foldKey !== null) return { fold: it.foldKey, open: true };
      return it.fold === "open" ? to(i + 1) : null;
    case "ArrowLeft":
      if (it.fold === "open" && it.foldKey !== null) return { fold: it.foldKey, open: false };
      return it.parent !== null ? { focus: it.parent } : null;
    default:
      return null;
  }
}
