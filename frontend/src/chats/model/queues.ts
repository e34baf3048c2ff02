// The two cross-machine queues: chats waiting for the user (a question or an approval) and
// chats whose work changed since the user last reviewed it, joined with the chat rows.
import type { ChatRow } from "./fleet";
import { isObj, num } from "./json";

export interface ReviewEntry {
  changeSeq: number;
  reviewedSeq: number | null;
  changedAtMs: number;
}

export type QueueRow = ChatRow & { review?: ReviewEntry; toReview?: true };

export interface Queues {
  rows: QueueRow[];
  waiting: QueueRow[];
  review: QueueRow[];
}

const needsAction = (r: ChatRow) => r.state === "requires_action" || r.pendingApprovals > 0;
const settled = (r: ChatRow) => r.hostUp && r.state === "idle" && !r.pending;

/** The machines whose queues are fetched: those with a row on a machine that is up. */
export function queueHosts(rows: readonly ChatRow[]): string[] {
  return [...new Set(rows.filter((r) => r.hostUp).map((r) => r.hostId))].sort();
}

/** Changes when a chat starts or stops waiting, or comes to rest: the queues are refetched then. */
export function queueRefreshKey(rows: readonly ChatRow[]): string {
  const settledIds = rows.filter(settled).map((r) => `${r.hostId}\u0000${r.sessionId}`);
  return `${rows.filter(needsAction).length}\u0001${settledIds.join("\u0001")}`;
}

/** The review entries of a `review.queue` answer, by chat id. */
export function readReviewQueue(answer: unknown): Map<string, ReviewEntry> {
  const out = new Map<string, ReviewEntry>();
  const list = isObj(answer) && Array.isArray(answer.sessions) ? answer.sessions : [];
  for (const e of list) {
    if (!isObj(e) || typeof e.session_id !== "string") continue;
    const change = num(e.change_seq);
    if (change === undefined) continue;
    out.set(e.session_id, { changeSeq: change, reviewedSeq: num(e.reviewed_seq) ?? null, changedAtMs: num(e.changed_at_ms) ?? 0 });
  }
  return out;
}

/** The chat ids named by an `approval.pending` answer. */
export function readPendingApprovals(answer: unknown): Set<string> {
  const out = new Set<string>();
  const list = isObj(answer) && Array.isArray(answer.pending) ? answer.pending : [];
  for (const p of list) {
    if (!isObj(p)) continue;
    const s = isObj(p.session) ? p.session.id ?? p.session.session_id : p.session ?? p.session_id;
    if (typeof s === "string") out.add(s);
  }
  return out;
}

const sameReview = (a: ReviewEntry | undefined, b: ReviewEntry | undefined) =>
  a === b || (a !== undefined && b !== undefined && a.changeSeq === b.changeSeq && a.reviewedSeq === b.reviewedSeq && a.changedAtMs === b.changedAtMs);

/**
 * Joins the queues with the rows; a row whose additions did not change is the previous object
 * (or the row itself when it has none). A machine whose query failed has empty queues.
 */
export function joinQueues(
  rows: readonly ChatRow[],
  reviews: ReadonlyMap<string, ReadonlyMap<string, ReviewEntry>>,
  approvals: ReadonlyMap<string, ReadonlySet<string>>,
  previous: ReadonlyMap<string, QueueRow> = new Map(),
): Queues & { byKey: Map<string, QueueRow> } {
  const byKey = new Map<string, QueueRow>();
  const out: QueueRow[] = rows.map((r) => {
    const key = `${r.hostId}\u0000${r.sessionId}`;
    const review = reviews.get(r.hostId)?.get(r.sessionId);
    const toReview = review !== undefined && settled(r) && review.changeSeq > (review.reviewedSeq ?? 0);
    let row: QueueRow = r;
    if (review) {
      const old = previous.get(key);
      const base = old && old.sessionId === r.sessionId ? (({ review: _r, toReview: _t, ...rest }) => rest)(old) : null;
      const reusable = old !== undefined && sameReview(old.review, review) && (old.toReview === true) === toReview && base !== null &&
        Object.keys(r).every((k) => (base as Record<string, unknown>)[k] === (r as unknown as Record<string, unknown>)[k]);
      row = reusable ? old : { ...r, review, ...(toReview ? { toReview: true as const } : {}) };
    }
    byKey.set(key, row);
    return row;
  });
  const waiting = out
    .filter((r) => r.hostUp && (needsAction(r) || approvals.get(r.hostId)?.has(r.sessionId) === true))
    .sort((a, b) => a.lastActivityMs - b.lastActivityMs);
  const review = out.filter((r) => r.toReview === true).sort((a, b) => (a.review?.changedAtMs ?? 0) - (b.review?.changedAtMs ?? 0));
  return { rows: out, waiting, review, byKey };
}
