// Validation at the edge of the review methods' answers: comments, a chat's review diff, the
// reviews another agent runs of a chat, and what sending a review did.
import type { QueryClient } from "@tanstack/query-core";
import { z } from "zod";
import { request } from "../client";
import { queryKeys } from "../keys";
import { each } from "./each";
import { sessionApi } from "./sessions";

const text = z.string().catch("");
const optText = z.string().nullable().catch(null);
const line = z.number().int().nonnegative().catch(0);

const comment = z
  .object({
    id: z.string().min(1),
    session_id: text,
    checkout: optText,
    path: optText,
    line_start: line,
    line_end: line,
    side: z.enum(["old", "new"]).nullable().catch(null),
    excerpt: optText,
    body: text,
    created_at_ms: z.number().finite().catch(0),
  })
  .strip();

export type ReviewComment = z.infer<typeof comment>;

export function reviewComment(v: unknown): ReviewComment {
  const r = comment.safeParse(v);
  if (!r.success) throw new Error("The gateway answered the comment with something unreadable.");
  return r.data;
}

export function reviewComments(v: unknown): ReviewComment[] {
  const list = z.object({ comments: z.array(z.unknown()).catch([]) }).catch({ comments: [] }).parse(v).comments;
  return each(comment, list);
}

const file = z.object({ path: z.string(), unified: text, status: z.string().catch("M") }).strip();

export type DiffFileRecord = z.infer<typeof file>;

export function diffFiles(v: unknown): DiffFileRecord[] {
  return each(file, v);
}

/** A chat's review diff: its files and the change mark they show (null when absent). */
export function reviewDiff(v: unknown): { files: DiffFileRecord[]; reviewedSeq: number | null } {
  const o = z.object({ files: z.unknown(), reviewed_seq: z.number().int().nonnegative().nullable().catch(null) }).catch({ files: [], reviewed_seq: null }).parse(v);
  return { files: diffFiles(o.files), reviewedSeq: o.reviewed_seq ?? null };
}

const review = z
  .object({
    session_id: z.string().min(1),
    title: text,
    state: text,
    archived: z.boolean().catch(false),
    has_findings: z.boolean().catch(false),
  })
  .strip();

export type ReviewRecord = z.infer<typeof review>;

export function reviewList(v: unknown): { reviews: ReviewRecord[]; origin: ReviewRecord | null } {
  const o = z.object({ reviews: z.array(z.unknown()).catch([]), origin: z.unknown() }).catch({ reviews: [], origin: null }).parse(v);
  const origin = review.safeParse(o.origin);
  return {
    reviews: each(review, o.reviews),
    origin: origin.success ? origin.data : null,
  };
}

/** `review.send`: true when the review went into the running turn. */
export const reviewSteered = (v: unknown): boolean => z.object({ steered: z.boolean().catch(false) }).catch({ steered: false }).parse(v).steered;

/** The fields of a new review comment (`review.comment_add`). */
export interface CommentDraft {
  session_id: string;
  checkout: string | null;
  path: string | null;
  line_start: number;
  line_end: number;
  side: "old" | "new" | null;
  excerpt: string | null;
  body: string;
}

export const reviewApi = {
  /** The machine's review queue, read by the queue's own reader. */
  queue: (host: string) => request(host, "review.queue", {}),
  list: async (host: string, session: string) => reviewList(await request(host, "review.list", { session_id: session })),
  diff: async (host: string, session: string, worktree: string | null, base: string | null) =>
    reviewDiff(await request(host, "review.diff", { session_id: session, worktree_path: worktree, base_ref: base })),
  comments: async (host: string, session: string | undefined) =>
    reviewComments(await request(host, "review.comment_list", { session_id: session })),
  /** The gateway's copy of the comment; an answer without one fails. */
  addComment: async (host: string, draft: CommentDraft) => {
    const sent = await request(host, "review.comment_add", { ...draft });
    return reviewComment(typeof sent === "object" && sent !== null && "comment" in sent ? sent.comment : null);
  },
  deleteComment: (host: string, comment: string) => request(host, "review.comment_delete", { comment_id: comment }).then(() => {}),
  /** Sends the review; true when it went into the running turn. */
  send: async (host: string, session: string, reviewedSeq: number, delivery: string) =>
    reviewSteered(await request(host, "review.send", { session_id: session, reviewed_seq: reviewedSeq, delivery_id: delivery })),
  forward: (host: string, session: string) => request(host, "review.forward", { session_id: session }).then(() => {}),
  dispatch: (host: string, session: string, agent: string, checkout: string | null, base: string | null) =>
    request(host, "review.dispatch", { session_id: session, agent_id: agent, checkout, base_ref: base }).then(() => {}),
};

export const reviewQueries = {
  /** The machine's review queue: asked again when a chat's state moves, never stale by time. */
  queue: (host: string) => ({
    queryKey: queryKeys.reviewQueue(host),
    queryFn: () => reviewApi.queue(host),
    retry: false as const,
    staleTime: Infinity,
  }),
  /** The reviews of a chat (and the chat it reviews), polled every 5 s: a review may start from elsewhere. */
  list: (host: string, session: string) => ({
    queryKey: queryKeys.reviews(host, session),
    queryFn: () => reviewApi.list(host, session),
    refetchInterval: 5000,
    retry: false as const,
  }),
};

/** The queue answer with one chat's reviewed mark moved to `seq`. */
function withReviewed(answer: unknown, sessionId: string, seq: number): unknown {
  if (typeof answer !== "object" || answer === null || !("sessions" in answer) || !Array.isArray(answer.sessions)) return answer;
  return {
    ...answer,
    sessions: answer.sessions.map((e: unknown) =>
      typeof e === "object" && e !== null && "session_id" in e && e.session_id === sessionId ? { ...e, reviewed_seq: seq } : e,
    ),
  };
}

/** Marks a chat reviewed up to `seq`: its queue entry shows it at once and is put back when refused. */
export async function markReviewed(client: QueryClient, host: string, session: string, seq: number): Promise<void> {
  const key = queryKeys.reviewQueue(host);
  const before = client.getQueryData(key);
  client.setQueryData(key, (old: unknown) => withReviewed(old, session, seq));
  try {
    await sessionApi.setReviewed(host, session, seq);
  } catch (err) {
    client.setQueryData(key, before);
    throw err;
  }
}
