// The cleanup of worktrees that archived chats leave behind, per machine and project: which
// may be deleted and why not, the control's and the popover's texts, what a bulk delete takes
// and skips, its confirmation and the outcome line.

interface WorktreeRecord {
  path: string;
  /** "HEAD" when detached. */
  branch: string;
  /** "dirty", "missing", or another value for a clean worktree. */
  status: string;
}

export interface CleanupRow extends WorktreeRecord {
  dirty: boolean;
  missing: boolean;
  /** Why it may not be deleted, or null when it may. */
  blocked: string | null;
  branchText: string;
  statusText: string;
}

const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;

/** A worktree has uncommitted changes when its machine lists it dirty or the checkout record of
 * a chat working in it says so (the one rule of every worktree list and the review view). */
export const worktreeDirty = (w: { status: string }, record: { dirty: boolean } | null): boolean => w.status === "dirty" || record?.dirty === true;

/** Hidden worktrees as lines: deletable only when also unattached (`unattached` null: not known). */
export function cleanupRows(hidden: readonly WorktreeRecord[], unattached: readonly WorktreeRecord[] | null, offline: boolean): CleanupRow[] {
  const free = new Set((unattached ?? []).map((w) => w.path));
  return hidden.map((w) => ({
    ...w,
    dirty: worktreeDirty(w, null),
    missing: w.status === "missing",
    blocked: offline ? "Machine offline" : unattached === null ? "Cleanup eligibility unavailable" : free.has(w.path) ? null : "In use by a visible or running chat",
    branchText: w.branch === "HEAD" ? "Detached HEAD" : w.branch,
    statusText: w.status === "dirty" ? "Uncommitted changes" : w.status === "missing" ? "Directory missing" : "Clean",
  }));
}

/** The control's label (null count: not arrived yet). */
export function countLabel(count: number | null, offline: boolean): string {
  if (count === null) return "Worktree count unavailable";
  return `${plural(count, "worktree")} associated with hidden conversations${offline ? " · Machine offline; last known count" : ""}`;
}

export interface RemovalPlan {
  rows: CleanupRow[];
  force: boolean;
  /** Worktrees with uncommitted changes left out of a bulk delete. */
  skipped: number;
}

/** A bulk delete takes the chosen deletable worktrees without uncommitted changes and counts the dirty ones as skipped. */
export function bulkPlan(chosen: readonly CleanupRow[]): RemovalPlan {
  const allowed = chosen.filter((r) => r.blocked === null);
  return { rows: allowed.filter((r) => !r.dirty), force: false, skipped: allowed.filter((r) => r.dirty).length };
}

/** Deleting one worktree by its own button: with force when it has uncommitted changes. */
export const singlePlan = (row: CleanupRow): RemovalPlan => ({ rows: [row], force: row.dirty, skipped: 0 });

interface RemovalTexts {
  title: string;
  lines: string[];
  action: string;
}

export function removalTexts(plan: RemovalPlan): RemovalTexts {
  const n = plan.rows.length;
  let body = plan.force ? "Uncommitted changes will be permanently discarded. " : "The worktree directories will be removed. ";
  body += "Branches and committed work are kept; its chat re-creates the worktree from the branch on its next prompt.";
  if (plan.rows.some((r) => r.branch === "HEAD")) body += " Detached commits will be saved on a palvenor/saved-worktree-… branch.";
  if (plan.skipped > 0) body += ` ${plan.skipped} worktrees with uncommitted changes will be skipped.`;
  return {
    title: plan.force ? "Discard changes and delete worktree?" : `Delete ${plural(n, "worktree")}?`,
    lines: [...plan.rows.map((r) => r.path), body],
    action: plan.force ? "Discard changes and delete" : "Delete worktrees",
  };
}

/** The status line after a delete: what went, what was skipped, and each failure. */
export function outcomeLines(deleted: number, skipped: number, failures: ReadonlyArray<{ branch: string; error: string }>): string[] {
  const out: string[] = [];
  if (deleted > 0) out.push(`Deleted ${plural(deleted, "worktree")}. Branches kept.`);
  if (skipped > 0) out.push(`Skipped ${skipped} with uncommitted changes.`);
  for (const f of failures) out.push(`${f.branch}: ${f.error}`);
  return out;
}

interface ChatListKey {
  sessionId: string;
  workspacePath: string;
  branch: string | null;
  hiddenAtMs: number | null;
  workspaceHiddenAtMs: number | null;
}

/** What of a machine's chat list makes the worktree lists worth asking for again. */
export const chatListFingerprint = (rows: readonly ChatListKey[]): string =>
  rows.map((r) => [r.sessionId, r.workspacePath, r.branch ?? "", r.hiddenAtMs ?? "", r.workspaceHiddenAtMs ?? ""].join("\u0001")).join("\u0000");
