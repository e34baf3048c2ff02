// A review's comments in the query cache while the gateway confirms each change: an added
// comment shows at once (under the pending id it is given), a deleted one goes at once and comes
// back at its place when the delete fails, and the comments a sent review carried leave.
import type { QueryClient } from "@tanstack/query-core";
import { queryKeys } from "../keys";
import { reviewApi, type ReviewComment } from "./reviews";

interface Identified {
  id: string;
}

export const withAdded = <T extends Identified>(list: readonly T[], c: T): T[] => [...list, c];

/** The pending comment replaced by the confirmed one, or dropped (`confirmed` null). */
export function settled<T extends Identified>(list: readonly T[], id: string, confirmed: T | null): T[] {
  return confirmed ? list.map((c) => (c.id === id ? confirmed : c)) : list.filter((c) => c.id !== id);
}

/** The list without a comment, and where it was. */
export function withoutComment<T extends Identified>(list: readonly T[], id: string): { list: T[]; at: number } {
  return { list: list.filter((c) => c.id !== id), at: list.findIndex((c) => c.id === id) };
}

/** A comment put back where it was (or last when the list got shorter). */
export function putBack<T extends Identified>(list: readonly T[], c: T, at: number): T[] {
  if (list.some((x) => x.id === c.id)) return [...list];
  const out = [...list];
  out.splice(Math.min(Math.max(at, 0), out.length), 0, c);
  return out;
}

function changeComments(client: QueryClient, host: string, session: string, f: (list: ReviewComment[]) => ReviewComment[]): void {
  client.setQueryData(queryKeys.reviewComments(host, session), (old: ReviewComment[] | undefined) => f(old ?? []));
}

/** Adds the comment shown under its pending id; the gateway's copy takes its place, or, refused,
 * it goes. */
export async function addReviewComment(client: QueryClient, host: string, shown: ReviewComment): Promise<void> {
  changeComments(client, host, shown.session_id, (l) => withAdded(l, shown));
  try {
    const confirmed = await reviewApi.addComment(host, {
      session_id: shown.session_id, checkout: shown.checkout, path: shown.path, line_start: shown.line_start,
      line_end: shown.line_end, side: shown.side, excerpt: shown.excerpt, body: shown.body,
    });
    changeComments(client, host, shown.session_id, (l) => settled(l, shown.id, confirmed));
  } catch (err) {
    changeComments(client, host, shown.session_id, (l) => settled(l, shown.id, null));
    throw err;
  }
}

export async function deleteReviewComment(client: QueryClient, host: string, session: string, c: ReviewComment): Promise<void> {
  let at = -1;
  changeComments(client, host, session, (l) => {
    const out = withoutComment(l, c.id);
    at = out.at;
    return out.list;
  });
  try {
    await reviewApi.deleteComment(host, c.id);
  } catch (err) {
    changeComments(client, host, session, (l) => putBack(l, c, at));
    throw err;
  }
}

/** Sends the review of the comments `sent`, which then leave the list; true when it went into
 * the running turn. */
export async function sendReview(
  client: QueryClient, host: string, session: string, reviewedSeq: number, delivery: string, sent: readonly string[],
): Promise<boolean> {
  const steered = await reviewApi.send(host, session, reviewedSeq, delivery);
  changeComments(client, host, session, (l) => l.filter((c) => !sent.includes(c.id)));
  return steered;
}
