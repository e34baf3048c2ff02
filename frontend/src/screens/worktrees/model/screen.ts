// What the worktrees screen shows, derived from the machine's chat rows, its worktree list and
// the checkout records of the chats: the projects, the chats working in each worktree, the
// checkout that says whether a worktree is ahead or dirty, and the screen's fixed texts.
import { plural } from "../../../tools/diff/model";
import type { Checkout } from "../../../gateway/model/checkouts";

/** The branch (and its worktree, when it has one) the review view shows. */
export interface ReviewTarget {
  branch: string;
  worktreePath: string | null;
}

/** A project's worktree as listed by its machine. */
export interface ProjectWorktree {
  path: string;
  branch: string | null;
  base_ref: string | null;
  status: string;
}

/** The parts of a checkout a chat used that the screen reads. */
export type CheckoutRecord = Pick<Checkout, "checkout" | "branch" | "is_worktree" | "repo_root" | "dirty" | "ahead">;

type MergeOutcome = { type: "merged"; commit: string } | { type: "conflicts"; files: string[] };

/** The parts of a chat row the screen reads. */
export interface ScreenChat {
  hostId: string;
  sessionId: string;
  title: string;
  workspacePath: string;
  workspaceLabel: string | null;
  branch: string | null;
  parent: { session_id?: unknown } | null;
  lastActivityMs: number;
}

export interface Project {
  path: string;
  label: string;
  lastActivityMs: number;
}

const folderName = (path: string): string => path.split(/[\\/]/).filter(Boolean).pop() ?? path;

/** The machine's projects from its chats: one per workspace, newest activity first. */
export function projectsOf(chats: readonly ScreenChat[]): Project[] {
  const by = new Map<string, Project>();
  for (const c of chats) {
    if (c.workspacePath === "") continue;
    const p = by.get(c.workspacePath);
    const label = c.workspaceLabel || p?.label || folderName(c.workspacePath);
    if (!p) by.set(c.workspacePath, { path: c.workspacePath, label, lastActivityMs: c.lastActivityMs });
    else by.set(c.workspacePath, { path: p.path, label: p.label === folderName(p.path) ? label : p.label, lastActivityMs: Math.max(p.lastActivityMs, c.lastActivityMs) });
  }
  return [...by.values()].sort((a, b) => b.lastActivityMs - a.lastActivityMs);
}

const newestFirst = (a: ScreenChat, b: ScreenChat) => b.lastActivityMs - a.lastActivityMs;

/** Leaves out chats started by another chat of the same list. */
function withoutChildren(chats: ScreenChat[]): ScreenChat[] {
  const ids = new Set(chats.map((c) => c.sessionId));
  return chats.filter((c) => !(typeof c.parent?.session_id === "string" && ids.has(c.parent.session_id)));
}

/** Chats working in a worktree (its folder, or the repository on its branch), newest first. */
export function chatsIn(chats: readonly ScreenChat[], repo: string, wt: { path: string; branch: string | null }): ScreenChat[] {
  const mine = chats.filter((c) => c.workspacePath === wt.path || (wt.branch !== null && c.workspacePath === repo && c.branch === wt.branch));
  return withoutChildren(mine).sort(newestFirst);
}

/** The chat a review of a branch goes to: the newest on it, one in the worktree first. */
export function reviewChat(chats: readonly ScreenChat[], repo: string, branch: string, worktreePath: string | null): ScreenChat | null {
  const on = withoutChildren(
    chats.filter((c) => (worktreePath !== null && c.workspacePath === worktreePath) || (c.branch === branch && c.workspacePath === repo)),
  ).sort(newestFirst);
  return on.find((c) => worktreePath !== null && c.workspacePath === worktreePath) ?? on[0] ?? null;
}

/** The newest chat working in the repository itself (on no worktree's branch). */
export function baseChat(chats: readonly ScreenChat[], repo: string, worktrees: readonly ProjectWorktree[]): ScreenChat | null {
  const branches = new Set(worktrees.map((w) => w.branch));
  return chats.filter((c) => c.workspacePath === repo && !branches.has(c.branch)).sort(newestFirst)[0] ?? null;
}

/** The records of this repository, and which one speaks for a worktree and for the base checkout. */
export function checkoutsOf(records: readonly CheckoutRecord[], repo: string, worktrees: readonly ProjectWorktree[]) {
  const paths = new Set(worktrees.map((w) => w.path));
  const mine = records.filter((r) => r.checkout === repo || r.repo_root === repo || paths.has(r.checkout));
  return {
    base: mine.find((r) => !r.is_worktree && r.checkout === repo) ?? null,
    of: (w: ProjectWorktree): CheckoutRecord | null =>
      mine.find((r) => r.checkout === w.path) ?? (w.branch !== null ? mine.find((r) => r.is_worktree && r.branch === w.branch) : undefined) ?? null,
  };
}

export const worktreeCount = (n: number): string => plural(n, "worktree");

export function mergeMessage(outcome: MergeOutcome, base: string, path: string): { tone: "good" | "bad"; text: string; files: string[]; command: string | null } {
  if (outcome.type === "merged") {
    return { tone: "good", text: `Merged into ${base} — commit ${outcome.commit.slice(0, 12)}.`, files: [], command: null };
  }
  return {
    tone: "bad",
    text: `Merge conflicts in ${plural(outcome.files.length, "file")} — resolve via a terminal in the worktree, then merge again. (No in-app conflict editor in v1.)`,
    files: outcome.files,
    command: `cd ${path} && git status`,
  };
}

export const sendTitle = (n: number, chatTitle: string): string => `Send ${plural(n, "comment")} to ${chatTitle || "the chat"} as one message`;

export const noWorktreeText = (branch: string, repo: string): string => `no worktree found for branch \`${branch}\` under ${repo}`;

export const draftTitle = (n: number): string => plural(n, "draft comment");

/** A file's count line: "3 files ·". */
export const filesCount = (n: number): string => `${plural(n, "file")} ·`;
