// The review side of a chat's changes: "Mark reviewed" against the machine's review queue, the
// reviews other agents run of this chat (with their findings forwarded), and the actions under
// an open checkout ("Worktrees…", "Review with…").
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { errorText } from "../../../gateway/model/errors";
import { markReviewed, reviewApi, reviewQueries, type ReviewRecord } from "../../../gateway/api/reviews";
import { queryKeys } from "../../../gateway/keys";
import { navigate } from "../../../navigation/store";
import { IconCheck } from "../../../theme/icons";
import { TextButton } from "../../../ui/buttons";
import { ReviewWith } from "../../../tools/worktrees";
import { readReviewQueue } from "../../model/queues";
import type { ChangesEntry } from "../model/details";
import { reviewStateWord, reviewTitle } from "../model/reviews";
import "./changesReview.css";

/** The chat's work mark: the change sequence its machine's review queue gives it. */
export function useWorkMark(hostId: string, sessionId: string): number | null {
  const q = useQuery(reviewQueries.queue(hostId));
  return readReviewQueue(q.data).get(sessionId)?.changeSeq ?? null;
}

/** "Mark reviewed" while the chat changed since its last review, "Reviewed" once it has not.
 * A chat with nothing left to land (`clean`) has nothing to review: no "Mark reviewed" then. */
export function ReviewMark({ hostId, sessionId, clean }: { hostId: string; sessionId: string; clean: boolean }) {
  const client = useQueryClient();
  const q = useQuery(reviewQueries.queue(hostId));
  const [error, setError] = useState<string | null>(null);
  const entry = readReviewQueue(q.data).get(sessionId);
  if (!entry) return null;
  const mark = async () => {
    setError(null);
    try {
      await markReviewed(client, hostId, sessionId, entry.changeSeq);
    } catch (e) {
      setError(`Couldn’t mark reviewed: ${errorText(e)}`);
    }
  };
  const changedSinceReview = entry.changeSeq > (entry.reviewedSeq ?? 0);
  if (changedSinceReview && clean && error === null) return null;
  return (
    <>
      {changedSinceReview ? (
        <TextButton size={24} title="Changes since you last reviewed; click once you have" onClick={() => void mark()}>Mark reviewed</TextButton>
      ) : (
        <span className="cx-det-reviewed">
          <IconCheck size={13} />
          Reviewed
        </span>
      )}
      {error !== null ? <p className="cx-det-error">{error}</p> : null}
    </>
  );
}

function ReviewRow({ hostId, r, origin }: { hostId: string; r: ReviewRecord; origin: boolean }) {
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<{ tone: "good" | "bad"; text: string } | null>(null);
  const forward = async () => {
    setBusy(true);
    setNote(null);
    try {
      await reviewApi.forward(hostId, r.session_id);
      setNote({ tone: "good", text: "Findings forwarded" });
    } catch (e) {
      setNote({ tone: "bad", text: `Couldn’t forward: ${errorText(e)}` });
    } finally {
      setBusy(false);
    }
  };
  return (
    <li className="cx-det-review">
      <span className="cx-det-review-title">{reviewTitle(r.title, origin)}</span>
      <span className="cx-det-dim">{reviewStateWord(r)}</span>
      {origin ? null : (
        <TextButton
          size={24}
          disabled={busy || !r.has_findings}
          title={r.has_findings ? "Send the review's last message to the reviewed chat as a prompt" : "No findings yet"}
          onClick={() => void forward()}
        >
          {busy ? "Forwarding…" : "Forward findings"}
        </TextButton>
      )}
      {note ? <span className={note.tone === "good" ? "cx-det-dim" : "cx-det-error"}>{note.text}</span> : null}
    </li>
  );
}

/** The reviews of this chat and of the chat it reviews. */
export function ChatReviews({ hostId, sessionId }: { hostId: string; sessionId: string }) {
  const q = useQuery(reviewQueries.list(hostId, sessionId));
  const list = q.data;
  if (!list || (list.origin === null && list.reviews.length === 0)) return null;
  return (
    <ul className="cx-det-reviews" aria-label="Reviews">
      {list.origin ? <ReviewRow hostId={hostId} r={list.origin} origin /> : null}
      {list.reviews.map((r) => <ReviewRow key={r.session_id} hostId={hostId} r={r} origin={false} />)}
    </ul>
  );
}

/** The buttons under an open checkout of the chat. */
export function EntryActions({ hostId, sessionId, workspace, e }: { hostId: string; sessionId: string; workspace: string; e: ChangesEntry }) {
  const client = useQueryClient();
  const worktree = e.isWorktree && e.branch !== null;
  const files = (e.files?.length ?? 0) > 0;
  if (!worktree && !files) return null;
  return (
    <div className="cx-det-entry-actions">
      {worktree ? (
        <TextButton
          size={24}
          title="Merge to base or remove this worktree"
          onClick={() => navigate({ kind: "utility", which: "worktrees", hostId, deepLink: { hostId, repoPath: workspace, branch: e.branch ?? undefined, worktreePath: e.checkout } })}
        >
          Worktrees…
        </TextButton>
      ) : null}
      {files ? (
        <ReviewWith hostId={hostId} sessionId={sessionId} checkout={e.checkout} base={e.base || null} onStarted={() => void client.invalidateQueries({ queryKey: queryKeys.reviews(hostId, sessionId) })} />
      ) : null}
    </div>
  );
}
