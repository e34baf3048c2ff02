// The chat search palette's entries: chats filtered by status words and ranked by the text,
// projects to start a new chat in, and the "Go to" destinations; and how the selection moves
// when the list changes.
import type { ChatRow } from "../../model/fleet";
import { chatTitle, projectName } from "../../model/fleet";
import { maxSearchedLength, parseQuery, rank, splitPositions, type StatusFilter } from "./search";

const maxChatHits = 20;
const recentChats = 5;
const projectsWithoutText = 3;

export interface ChatEntry {
  kind: "chat";
  value: string;
  row: ChatRow;
  title: string;
  project: string;
  titleHits: number[];
  projectHits: number[];
}

export interface ProjectEntry {
  kind: "project";
  value: string;
  hostId: string;
  path: string;
  name: string;
  nameHits: number[];
  agent: string;
}

export type GotoTarget = "options" | "worktrees" | "archived" | "usage" | "onboarding";

export interface GotoEntry {
  kind: "goto";
  value: string;
  target: GotoTarget;
  label: string;
  /** The bold part of the label: [start, end). */
  hit: [number, number] | null;
}

export type PaletteEntry = ChatEntry | ProjectEntry | GotoEntry;

interface PaletteSection {
  heading: string;
  entries: PaletteEntry[];
}

interface PaletteOptions {
  canStartChats: boolean;
  phone: boolean;
  labels?: ReadonlyMap<string, string>;
}

const filterPasses: Record<StatusFilter, (r: ChatRow) => boolean> = {
  running: (r) => r.hostUp && r.state === "running",
  attention: (r) => r.state === "requires_action" || r.pendingApprovals > 0 || (r.state === "idle" && r.unread),
  unread: (r) => r.unread,
};

/** A row passes when it matches any of the active filters (all rows without filters). */
function passesFilters(r: ChatRow, filters: readonly StatusFilter[]): boolean {
  return filters.length === 0 || filters.some((f) => filterPasses[f](r));
}

const projectKey = (hostId: string, path: string) => `${hostId}\u0000${path}`;
/** How much of a chat's title is searched: what leaves room for its project (up to half the
 * searched length) after it, so that a long title does not hide the project. */
const searchedTitle = (title: string, project: string) =>
  title.slice(0, maxSearchedLength - 1 - Math.min(project.length, maxSearchedLength / 2));

const rowProject = (r: ChatRow, labels?: ReadonlyMap<string, string>) =>
  projectName(r.workspacePath, labels?.get(projectKey(r.hostId, r.workspacePath)) ?? r.workspaceLabel);
const agentOf = (r: ChatRow): string => {
  const a = r.agent_info;
  return a && typeof a.id === "string" ? a.id : "";
};

const gotos: Array<{ target: GotoTarget; label: string; desktopOnly?: boolean }> = [
  { target: "options", label: "Options" },
  { target: "worktrees", label: "Worktrees" },
  { target: "archived", label: "Archived" },
  { target: "usage", label: "Usage" },
  { target: "onboarding", label: "Add a machine", desktopOnly: true },
];

/** Every section of the palette for the rows and the query, in the order shown. */
export function paletteSections(rows: readonly ChatRow[], query: string, o: PaletteOptions): PaletteSection[] {
  const { filters, text } = parseQuery(query);
  const filtered = rows.filter((r) => passesFilters(r, filters));
  const sections: PaletteSection[] = [];

  let chats: ChatEntry[];
  if (text === "") {
    chats = [...filtered]
      .sort((a, b) => b.lastActivityMs - a.lastActivityMs)
      .slice(0, filters.length === 0 ? recentChats : maxChatHits)
      .map((row) => ({
        kind: "chat", value: `${row.hostId}:${row.sessionId}`, row, title: chatTitle(row.title), project: rowProject(row, o.labels),
        titleHits: [], projectHits: [],
      }));
  } else {
    const searched = (r: ChatRow) => {
      const project = rowProject(r, o.labels);
      return `${searchedTitle(chatTitle(r.title), project)} ${project}`;
    };
    const ranked = rank(filtered, text, searched, (r) => r.lastActivityMs, maxChatHits);
    chats = ranked.map(({ item: row, hit }) => {
      const title = chatTitle(row.title);
      const project = rowProject(row, o.labels);
      const split = splitPositions(hit.positions, searchedTitle(title, project).length);
      return {
        kind: "chat", value: `${row.hostId}:${row.sessionId}`, row, title, project,
        titleHits: split.title, projectHits: split.project,
      };
    });
  }
  if (chats.length > 0) sections.push({ heading: text === "" && filters.length === 0 ? "Recent chats" : "Chats", entries: chats });

  if (o.canStartChats && filters.length === 0) {
    const groups = new Map<string, { hostId: string; path: string; name: string; activity: number; newest: ChatRow }>();
    for (const r of rows) {
      const key = projectKey(r.hostId, r.workspacePath);
      const g = groups.get(key);
      if (!g) {
        groups.set(key, { hostId: r.hostId, path: r.workspacePath, name: rowProject(r, o.labels), activity: r.lastActivityMs, newest: r });
      } else {
        g.activity = Math.max(g.activity, r.lastActivityMs);
        if (r.createdAtMs > g.newest.createdAtMs) g.newest = r;
      }
    }
    const list = [...groups.values()];
    const toEntry = (g: (typeof list)[number], nameHits: number[]): ProjectEntry => ({
      kind: "project", value: `project:${g.hostId}:${g.path}`, hostId: g.hostId, path: g.path, name: g.name, nameHits, agent: agentOf(g.newest),
    });
    const projects =
      text === ""
        ? list.sort((a, b) => b.activity - a.activity).slice(0, projectsWithoutText).map((g) => toEntry(g, []))
        : rank(list, text, (g) => g.name, (g) => g.activity, maxChatHits).map((h) => toEntry(h.item, h.hit.positions));
    if (projects.length > 0) sections.push({ heading: "Projects", entries: projects });
  }

  if (filters.length === 0) {
    const needle = text.toLowerCase();
    const entries: GotoEntry[] = [];
    for (const g of gotos) {
      if (g.desktopOnly && o.phone) continue;
      const at = needle === "" ? -1 : g.label.toLowerCase().indexOf(needle);
      if (needle !== "" && at < 0) continue;
      entries.push({ kind: "goto", value: `goto:${g.target}`, target: g.target, label: g.label, hit: at < 0 ? null : [at, at + needle.length] });
    }
    if (entries.length > 0) sections.push({ heading: "Go to", entries });
  }
  return sections;
}

/**
 * The selected value after the list changed: the first entry when the query changed, else the
 * same entry while it is still listed, else the first.
 */
export function nextSelection(values: readonly string[], selected: string | null, queryChanged: boolean): string | null {
  if (values.length === 0) return null;
  if (!queryChanged && selected !== null && values.includes(selected)) return selected;
  return values[0] ?? null;
}

/** The status text of a chat entry: "waiting for you", "working", "unread" or none. */
export function entryStatus(r: ChatRow): string {
  if (r.pending) return "working";
  if (r.state === "requires_action" || r.pendingApprovals > 0) return "waiting for you";
  if (r.state === "running" && r.hostUp) return "working";
  if (r.unread) return "unread";
  return "";
}
