// Viewer state that older versions kept in the browser (chat and project names, archived chats
// and projects, pins, read cursors): what of it still has to go to the machines.
import type { ViewerStateMethod } from "../../gateway/model/viewerState";
import { isObj, num, type Json } from "./json";

export interface LegacyViewerState {
  chatNames: Record<string, string>;
  projectNames: Record<string, string>;
  archivedChats: Record<string, number>;
  archivedProjects: Record<string, number>;
  pins: Record<string, number>;
  lastSeen: Record<string, number>;
}

function names(v: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (!isObj(v)) return out;
  for (const [k, n] of Object.entries(v)) if (typeof n === "string" && n.trim() !== "") out[k] = n.trim();
  return out;
}

function times(v: unknown, field: string): Record<string, number> {
  const out: Record<string, number> = {};
  if (!isObj(v)) return out;
  for (const [k, e] of Object.entries(v)) {
    const t = isObj(e) ? num(e[field]) : undefined;
    if (t !== undefined) out[k] = t;
  }
  return out;
}

function numbers(v: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  if (!isObj(v)) return out;
  for (const [k, n] of Object.entries(v)) {
    const x = num(n);
    if (x !== undefined) out[k] = x;
  }
  return out;
}

/** The legacy values read from their five keys (in this order); anything of another form is ignored. */
export function legacyFromBare(chatNames: unknown, projectNames: unknown, archive: unknown, pins: unknown, lastSeen: unknown): LegacyViewerState {
  return {
    chatNames: names(chatNames),
    projectNames: names(projectNames),
    archivedChats: times(isObj(archive) ? archive.sessions : undefined, "archivedAtMs"),
    archivedProjects: times(isObj(archive) ? archive.projects : undefined, "archivedAtMs"),
    pins: times(isObj(pins) ? pins.sessions : undefined, "pinnedAtMs"),
    lastSeen: numbers(lastSeen),
  };
}

export interface MigrationRow {
  hostId: string;
  sessionId: string;
  title: string;
  workspacePath: string;
  workspaceLabel: string | null;
  hiddenAtMs: number | null;
  workspaceHiddenAtMs: number | null;
  pinnedAtMs: number | null;
}

interface MigrationPush {
  hostId: string;
  method: ViewerStateMethod;
  params: Json;
  /** What it moves, for the log. */
  word: string;
}

interface MigrationPlan {
  pushes: MigrationPush[];
  /** Some entry waits for a machine whose list has not come yet. */
  pending: boolean;
}

const nul = "\u0000";

/**
 * What still has to be sent: each value is compared with the machine's own first, so a run after
 * a failure sends only what is missing. Entries of unknown machines or of chats that are gone are
 * dropped; entries of a known machine whose list has not come yet keep the run pending.
 */
export function planMigration(
  legacy: LegacyViewerState, known: ReadonlySet<string>, answered: ReadonlySet<string>, rows: readonly MigrationRow[],
): MigrationPlan {
  const byNul = new Map<string, MigrationRow>();
  const byColon = new Map<string, MigrationRow>();
  const byProject = new Map<string, MigrationRow>();
  for (const r of rows) {
    byNul.set(`${r.hostId}${nul}${r.sessionId}`, r);
    byColon.set(`${r.hostId}:${r.sessionId}`, r);
    const p = `${r.hostId}${nul}${r.workspacePath}`;
    if (!byProject.has(p)) byProject.set(p, r);
  }
  const pushes: MigrationPush[] = [];
  let pending = false;
  const split = (entry: string): [string, string] | null => {
    const i = entry.indexOf(nul);
    return i <= 0 ? null : [entry.slice(0, i), entry.slice(i + 1)];
  };
  const waiting = (host: string) => known.has(host) && !answered.has(host);

  const chat = (entry: string, fn: (r: MigrationRow, host: string, id: string) => void) => {
    const parts = split(entry);
    if (!parts) return;
    const r = byNul.get(entry);
    if (r) fn(r, parts[0], parts[1]);
    else if (waiting(parts[0])) pending = true;
  };
  const project = (entry: string, fn: (r: MigrationRow | undefined, host: string, path: string) => void) => {
    const parts = split(entry);
    if (!parts || !known.has(parts[0])) return;
    const r = byProject.get(entry);
    if (!r && waiting(parts[0])) {
      pending = true;
      return;
    }
    fn(r, parts[0], parts[1]);
  };

  for (const [entry, name] of Object.entries(legacy.chatNames)) {
    chat(entry, (r, host, id) => {
      if (r.title !== name) pushes.push({ hostId: host, method: "session.set_title", params: { session_id: id, title: name }, word: "chat name" });
    });
  }
  for (const [entry, label] of Object.entries(legacy.projectNames)) {
    project(entry, (r, host, path) => {
      if ((r?.workspaceLabel ?? null) !== label) {
        pushes.push({ hostId: host, method: "workspace.set_label", params: { path: r?.workspacePath ?? path, label }, word: "project name" });
      }
    });
  }
  for (const [entry, at] of Object.entries(legacy.archivedChats)) {
    chat(entry, (r, host, id) => {
      if (r.hiddenAtMs === null) {
        pushes.push({ hostId: host, method: "session.set_hidden", params: { session_id: id, hidden: true, hidden_at: at }, word: "archived chat" });
      }
    });
  }
  for (const [entry, at] of Object.entries(legacy.archivedProjects)) {
    project(entry, (r, host, path) => {
      if (!r || r.workspaceHiddenAtMs === null) {
        pushes.push({ hostId: host, method: "workspace.set_hidden", params: { path: r?.workspacePath ?? path, hidden: true, hidden_at: at }, word: "archived project" });
      }
    });
  }
  for (const entry of Object.keys(legacy.pins)) {
    chat(entry, (r, host, id) => {
      if (r.pinnedAtMs === null) pushes.push({ hostId: host, method: "session.set_pinned", params: { session_id: id, pinned: true }, word: "pinned chat" });
    });
  }
  for (const [entry, seq] of Object.entries(legacy.lastSeen)) {
    if (seq <= 0) continue;
    const r = byColon.get(entry);
    if (r) {
      pushes.push({ hostId: r.hostId, method: "session.set_last_seen", params: { session_id: r.sessionId, seq }, word: "last-seen cursor" });
      continue;
    }
    for (const host of known) if (entry.startsWith(`${host}:`) && waiting(host)) pending = true;
  }
  return { pushes, pending };
}
