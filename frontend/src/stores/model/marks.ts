// The marks, labels and ordering that the sidebar and status bar derive from the stores.

export type Mark = "starting" | "needs_action" | "running" | "unread" | "review";

export const markLabels: Record<Mark, string> = {
  starting: "Starting",
  needs_action: "Waiting for you",
  running: "Working",
  unread: "Unread",
  review: "To review",
};

export interface MarkRow {
  pending?: boolean;
  state?: string | null;
  pendingApprovals?: number | null;
  unread?: boolean;
  hostUp?: boolean;
  /** Its work changed since the user last reviewed it and it has come to rest (the review queue's mark). */
  toReview?: boolean;
  lastActivityMs?: number;
}

export function markOf(r: MarkRow): Mark | null {
  if (r.pending) return "starting";
  if (r.state === "requires_action" || (r.pendingApprovals ?? 0) > 0) return "needs_action";
  if (r.state === "running" && r.hostUp) return "running";
  if (r.unread) return "unread";
  if (r.toReview) return "review";
  return null;
}

export function summarizeMarks(marks: Array<Mark | null>): { text: string; mark: Mark | null } {
  const count = (...ms: Mark[]) => marks.filter((m) => m !== null && ms.includes(m)).length;
  const waiting = count("needs_action");
  const unread = count("unread");
  const review = count("review");
  const working = count("running", "starting");
  const parts: string[] = [];
  if (waiting) parts.push(`${waiting} waiting`);
  if (unread) parts.push(`${unread} unread`);
  if (review) parts.push(`${review} to review`);
  if (working) parts.push(`${working} working`);
  const mark: Mark | null = waiting ? "needs_action" : unread ? "unread" : review ? "review" : null;
  return { text: parts.join(" · "), mark };
}

function rank(r: MarkRow): number {
  if (!r.hostUp) return 4;
  if (r.state === "requires_action" || (r.pendingApprovals ?? 0) > 0) return 0;
  if (r.state === "idle" && r.unread) return 1;
  if (r.state === "running") return 2;
  return 3;
}

export function compareRows(a: MarkRow, b: MarkRow): number {
  return rank(a) - rank(b) || (b.lastActivityMs ?? 0) - (a.lastActivityMs ?? 0);
}
