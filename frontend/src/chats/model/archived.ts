// The Archived screen's content: per machine, the archived projects with their chats and the
// chats archived by themselves, newest first.
import { archiveReason, projectName, type ChatRow } from "./fleet";
import { isObj, num } from "./json";

export interface ArchivedProject {
  path: string;
  name: string;
  atMs: number;
  chats: ChatRow[];
}

interface ArchivedSection {
  hostId: string;
  projects: ArchivedProject[];
  chats: ChatRow[];
}

/** The archived entries of a `workspace.list` answer: path, label and archive time. */
function archivedWorkspaces(list: unknown): Array<{ path: string; label: string | null; hiddenAtMs: number }> {
  if (!Array.isArray(list)) return [];
  const out: Array<{ path: string; label: string | null; hiddenAtMs: number }> = [];
  for (const w of list) {
    if (!isObj(w) || typeof w.path !== "string") continue;
    const at = num(w.hidden_at);
    if (at === undefined) continue;
    out.push({ path: w.path, label: typeof w.label === "string" && w.label.trim() !== "" ? w.label : null, hiddenAtMs: at });
  }
  return out;
}

/** A chat's project as the page names it: the project labels map's name, else its folder. */
export const rowProjectName = (r: ChatRow, labels: ReadonlyMap<string, string>): string =>
  projectName(r.workspacePath, labels.get(`${r.hostId}\u0000${r.workspacePath}`));

export function archivedSections(
  hosts: readonly string[],
  rows: readonly ChatRow[],
  workspaces: ReadonlyMap<string, unknown>,
  labels: ReadonlyMap<string, string>,
): ArchivedSection[] {
  const out: ArchivedSection[] = [];
  for (const hostId of hosts) {
    const mine = rows
      .map((r) => ({ r, reason: r.hostId === hostId ? archiveReason(r) : null }))
      .filter((x): x is { r: ChatRow; reason: NonNullable<ReturnType<typeof archiveReason>> } => x.reason !== null)
      .sort((a, b) => b.reason.atMs - a.reason.atMs);
    const projects = new Map<string, ArchivedProject>();
    for (const w of archivedWorkspaces(workspaces.get(hostId))) {
      if (projects.has(w.path)) continue;
      projects.set(w.path, { path: w.path, name: w.label ?? projectName(w.path, labels.get(`${hostId}\u0000${w.path}`)), atMs: w.hiddenAtMs, chats: [] });
    }
    const chats: ChatRow[] = [];
    for (const { r, reason } of mine) {
      if (reason.kind === "session") {
        chats.push(r);
        continue;
      }
      let p = projects.get(r.workspacePath);
      if (!p) {
        p = { path: r.workspacePath, name: rowProjectName(r, labels), atMs: reason.atMs, chats: [] };
        projects.set(r.workspacePath, p);
      }
      p.chats.push(r);
    }
    const sorted = [...projects.values()].sort((a, b) => b.atMs - a.atMs);
    if (sorted.length > 0 || chats.length > 0) out.push({ hostId, projects: sorted, chats });
  }
  return out;
}

export const chatCount = (n: number): string => `${n} chat${n === 1 ? "" : "s"}`;

export function restoredProjectNotice(name: string, chats: number): string {
  return chats > 0 ? `Restored ${name} (${chatCount(chats)})` : `Restored ${name}`;
}
