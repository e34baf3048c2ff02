// The review of one branch: its diff file by file, line comments and notes sent to the chat
// working there as one review, "Review with…" another agent, merging into the base, and
// removing a worktree no chat works in.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";

import { queryKeys } from "../../gateway/keys";
import { sessionApi } from "../../gateway/api/sessions";
import { families } from "../../gateway/queries";
import { diffFiles, reviewApi, type ReviewComment } from "../../gateway/api/reviews";
import { mergeOutcome, projectWorktrees, worktreeApi } from "../../gateway/api/worktrees";
import { diffLineCounts, worktreeDirty } from "../../chats/model";
import { IconBack } from "../../theme/icons";
import { TextButton } from "../../ui/buttons";
import { TwoStepButton } from "../../ui/twoStep";
import { LazyDiffViewer } from "../../tools/diff";
import type { DiffAnnotation } from "../../tools/diff/DiffViewer";
import type { LineSelection } from "../../tools/diff/model";
import { fileStatusTitle } from "../../tools/diff/model";
import { randomUuid } from "../../gateway/model/ids";
import { errorText } from "../../gateway/model/errors";
import { ReviewWith } from "../../tools/worktrees";
import { CommentCard, Composer } from "./ReviewComposer";
import { DeliveryIds, isPending, OnceSet, pendingId, rangeLabel, reviewContent, reviewKey } from "./model/comments";
import { addReviewComment, deleteReviewComment, sendReview } from "../../gateway/api/reviewComments";
import { draftTitle, filesCount, mergeMessage, noWorktreeText, reviewChat, sendTitle, type Project, type ReviewTarget, type ScreenChat } from "./model/screen";
import { VisibleText } from "../../ui/VisibleText";

const deliveries = new DeliveryIds(randomUuid);
const markedReviewed = new OnceSet();

type Draft = { selection: LineSelection | null; text: string };
type Notice = { tone: "good" | "bad"; text: string; files?: string[]; command?: string | null };

export function ReviewView({ hostId, up, project, chats, target, onBack }: {
  hostId: string; up: boolean; project: Project; chats: ScreenChat[]; target: ReviewTarget; onBack: () => void;
}) {
  const client = useQueryClient();
  const repo = project.path;
  const list = useQuery({ ...families.worktreeList(hostId, repo), enabled: up });
  const worktrees = projectWorktrees(list.data);
  const worktree = worktrees.find((w) => (target.worktreePath !== null ? w.path === target.worktreePath : w.branch === target.branch)) ?? null;
  const path = worktree?.path ?? target.worktreePath;
  const base = worktree?.base_ref ?? null;
  const chat = reviewChat(chats, repo, target.branch, path);
  // Its own key: the worktree rows cache the gateway's bare file list under "worktree.diff".
  const diffKey = chat ? queryKeys.reviewDiff(hostId, chat.sessionId, path, base) : queryKeys.worktreeReviewDiff(hostId, path, base);
  const diff = useQuery({
    queryKey: diffKey,
    queryFn: async () =>
      chat
        ? await reviewApi.diff(hostId, chat.sessionId, path, base)
        : { files: diffFiles(await worktreeApi.diff(hostId, { worktree_path: path, base_ref: base })), reviewedSeq: null },
    // The base comes with the worktree list: asking before it came would diff against no base.
    enabled: up && list.isFetched && (path !== null || chat !== null),
    retry: false,
  });
  const files = useMemo(() => (diff.data?.files ?? []).map((f) => ({ ...f, ...diffLineCounts(f.unified) })), [diff.data]);
  const mark = diff.data?.reviewedSeq ?? null;
  // Opening the review marks what it shows as reviewed, once per chat, path, base and mark.
  useEffect(() => {
    if (!chat || mark === null || !markedReviewed.first(reviewKey(hostId, chat.sessionId, path, base, mark))) return;
    void sessionApi.setReviewed(hostId, chat.sessionId, mark)
      .then(() => client.invalidateQueries({ queryKey: queryKeys.reviewQueue(hostId) }))
      .catch(() => {});
  }, [client, hostId, chat, path, base, mark]);

  const commentsKey = queryKeys.reviewComments(hostId, chat?.sessionId ?? "");
  const commentsQuery = useQuery({
    queryKey: commentsKey,
    queryFn: () => reviewApi.comments(hostId, chat?.sessionId),
    enabled: up && chat !== null,
    retry: false,
  });
  const comments = commentsQuery.data ?? [];

  const [open, setOpen] = useState<string | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [noteOpen, setNoteOpen] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [sending, setSending] = useState(false);
  const [merging, setMerging] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [noteText, setNoteText] = useState("");

  const add = async (selection: LineSelection | null, body: string) => {
    if (!chat) return;
    const id = pendingId(randomUuid());
    const shown: ReviewComment = {
      id, session_id: chat.sessionId, checkout: path, path: selection?.path ?? null, line_start: selection?.lineStart ?? 0,
      line_end: selection?.lineEnd ?? 0, side: selection?.side ?? null, excerpt: selection?.excerpt ?? null, body,
      // A pending comment has no time of its own until the gateway's copy replaces it.
      created_at_ms: 0,
    };
    const added = addReviewComment(client, hostId, shown);
    setDraft(null);
    setNoteOpen(false);
    try {
      await added;
    } catch (e) {
      if (selection) setDraft({ selection, text: body });
      else {
        setNoteText(body);
        setNoteOpen(true);
      }
      setNotice({ tone: "bad", text: `Couldn’t add the comment: ${errorText(e)}` });
    }
  };
  const remove = async (c: ReviewComment) => {
    try {
      await deleteReviewComment(client, hostId, chat?.sessionId ?? "", c);
    } catch (e) {
      setNotice({ tone: "bad", text: `Couldn’t delete the comment: ${errorText(e)}` });
    }
  };
  const sendKey = reviewKey(chat?.sessionId ?? "", path, base);
  const send = async () => {
    if (!chat || mark === null) return;
    setSending(true);
    setNotice(null);
    const sent = comments.filter((c) => !isPending(c)).map((c) => c.id);
    try {
      const deliveryId = deliveries.take(sendKey, reviewContent(sent));
      const steered = await sendReview(client, hostId, chat.sessionId, mark, deliveryId, sent);
      deliveries.delivered(sendKey);
      setNotice({ tone: "good", text: steered ? "Review sent to the running turn" : "Review sent" });
      void client.invalidateQueries({ queryKey: queryKeys.reviewQueue(hostId) });
    } catch (e) {
      setNotice({ tone: "bad", text: `Couldn’t send the review: ${errorText(e)}` });
    } finally {
      setSending(false);
    }
  };
  const merge = async () => {
    if (!worktree?.branch) return;
    setMerging(true);
    setNotice(null);
    const baseName = base ?? "the base branch";
    try {
      const outcome = mergeOutcome(await worktreeApi.merge(hostId, { workspace_path: repo, branch: worktree.branch, base_ref: base }));
      setNotice(mergeMessage(outcome, baseName, worktree.path));
      if (outcome.type === "merged") void client.invalidateQueries({ queryKey: families.worktreeList(hostId, repo).queryKey, exact: true });
    } catch (e) {
      setNotice({ tone: "bad", text: `Merge failed: ${errorText(e)}` });
    } finally {
      setMerging(false);
    }
  };
  const removeWorktree = async () => {
    if (!worktree) return;
    setRemoving(true);
    try {
      await worktreeApi.remove(hostId, { workspace_path: repo, path: worktree.path, force: dirty });
      void client.invalidateQueries({ queryKey: families.worktreeList(hostId, repo).queryKey, exact: true });
      onBack();
    } catch (e) {
      setNotice({ tone: "bad", text: errorText(e) });
      setRemoving(false);
    }
  };

  const added = files.reduce((n, f) => n + f.added, 0);
  const removed = files.reduce((n, f) => n + f.removed, 0);
  const drafts = comments.length;
  const notes = comments.filter((c) => c.path === null);
  const shown = files.find((f) => f.path === open) ?? null;
  const detached = !worktree?.branch || worktree.branch === "HEAD";
  // Removing is offered only while no chat works there, so no chat's checkout record speaks for it.
  const dirty = worktree !== null && worktreeDirty(worktree, null);
  const missingWorktree = list.data !== undefined && worktree === null && target.worktreePath === null;
  const annotations: DiffAnnotation[] = comments.flatMap((c) =>
    c.path !== null && c.side !== null ? [{ id: c.id, path: c.path, side: c.side, lineEnd: c.line_end, node: <CommentCard c={c} onDelete={() => void remove(c)} /> }] : [],
  );
  const composer =
    draft?.selection && chat ? (
      <Composer
        key={draft.selection.keys.join(",")}
        label={rangeLabel(draft.selection.path, draft.selection.lineStart, draft.selection.lineEnd)}
        initial={draft.text}
        // The typed text is kept with the draft: a widened selection makes a new composer.
        onChange={(text) => setDraft((d) => (d ? { ...d, text } : d))}
        onAdd={(body) => void add(draft.selection, body)}
        onCancel={() => setDraft(null)}
      />
    ) : null;

  return (
    <div className="cx-wts-review">
      <div className="cx-wts-top">
        <TextButton size={24} onClick={onBack}>
          <IconBack size={13} />
          {project.label}
        </TextButton>
      </div>
      <div className="cx-wts-head">
        <h2 className="cx-wts-h">{target.branch}</h2>
        <span className="cx-wts-dim">{`vs ${base ?? "the base branch"}`}</span>
        {diff.data ? (
          <span className="cx-wts-dim">
            {`${filesCount(files.length)} `}
            <span className="cx-diff-add">{`+${added}`}</span> <span className="cx-diff-del">{`−${removed}`}</span>
          </span>
        ) : null}
        <span className="cx-wts-grow" />
        <TextButton size={24} disabled={diff.isFetching} onClick={() => void diff.refetch()}>{diff.isFetching && diff.data ? "Refreshing…" : "Refresh"}</TextButton>
        {chat ? (
          <>
            <TextButton size={24} title="A comment on the whole change, sent with the review" onClick={() => setNoteOpen(true)}>Note</TextButton>
            <ReviewWith hostId={hostId} sessionId={chat.sessionId} checkout={path} base={base} />
            {drafts > 0 ? (
              <TextButton
                size={24}
                variant="primary"
                title={sendTitle(drafts, chat.title)}
                disabled={sending || comments.some(isPending) || mark === null}
                onClick={() => void send()}
              >
                {sending ? "Sending…" : `Send review · ${drafts}`}
              </TextButton>
            ) : null}
          </>
        ) : worktree ? (
          <TwoStepButton size={24} armed={dirty ? "Discard changes and remove" : "Confirm remove"} busyNow={removing} onConfirm={() => void removeWorktree()} />
        ) : null}
        <TextButton size={24} disabled={merging || !worktree || detached} onClick={() => void merge()}>{merging ? "Merging…" : "Merge to base"}</TextButton>
      </div>
      {notice ? (
        <div className="cx-wts-notice" data-tone={notice.tone} role="status">
          <p>{notice.text}</p>
          {notice.files && notice.files.length > 0 ? (
            <ul>
              {notice.files.map((f) => <li key={f}>{f}</li>)}
            </ul>
          ) : null}
          {notice.command ? <code>{notice.command}</code> : null}
        </div>
      ) : null}
      {list.error ? <p className="cx-wts-band">{errorText(list.error)}</p> : null}
      {missingWorktree ? <p className="cx-wts-band">{noWorktreeText(target.branch, repo)}</p> : null}
      {diff.error ? <p className="cx-wts-band">{errorText(diff.error)}</p> : null}
      {noteOpen || notes.length > 0 ? (
        <div className="cx-wts-notes">
          {notes.map((c) => <CommentCard key={c.id} c={c} onDelete={() => void remove(c)} />)}
          {noteOpen ? (
            <Composer label="overall" initial={noteText} onChange={setNoteText} onAdd={(body) => { setNoteText(""); void add(null, body); }} onCancel={() => setNoteOpen(false)} />
          ) : null}
        </div>
      ) : null}
      <div className="cx-wts-split">
        <ul className="cx-wts-files" aria-label="Changed files">
          {diff.isPending && diff.fetchStatus !== "idle" ? <li className="cx-wts-note">Loading files…</li> : null}
          {diff.data && files.length === 0 ? <li className="cx-wts-note">No changes vs base.</li> : null}
          {files.map((f) => {
            const n = comments.filter((c) => c.path === f.path).length;
            return (
              <li key={f.path}>
                <button type="button" className="cx-wts-file" aria-current={f.path === open || undefined} onClick={() => setOpen(f.path)}>
                  <span className="cx-diff-letter" data-status={f.status} title={fileStatusTitle[f.status] ?? f.status}>{f.status}</span>
                  <span className="cx-wts-file-path"><VisibleText text={f.path} /></span>
                  {n > 0 ? <span className="cx-wts-drafts" title={draftTitle(n)}>{n}</span> : null}
                  <span className="cx-diff-add">{`+${f.added}`}</span>
                  <span className="cx-diff-del">{`−${f.removed}`}</span>
                </button>
              </li>
            );
          })}
        </ul>
        <div className="cx-wts-diff">
          {shown ? (
            <LazyDiffViewer
              key={shown.path}
              diff={shown.unified}
              expanded
              review={chat ? { selection: draft?.selection ?? null, onSelect: (s) => setDraft({ selection: s, text: draft?.text ?? "" }), annotations, composer } : undefined}
            />
          ) : (
            <p className="cx-wts-note">Select a file to view its diff.</p>
          )}
        </div>
      </div>
    </div>
  );
}
