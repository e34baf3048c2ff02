// Validation at the edge of the review methods' answers: comments, a chat's review diff, the
// reviews another agent runs of a chat, and what sending a review did.
import { z } from "zod";
import { each } from "./each";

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
