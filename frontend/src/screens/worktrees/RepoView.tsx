// A project's worktrees: the base checkout, one row per worktree with the chat working in it and
// its state, a form that creates a worktree, and removing one that no chat works in.
import { useQueries, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";

import { families } from "../../gateway/queries";
import { errorText } from "../../gateway/model/errors";
import { checkoutRecords, createWorktree, projectWorktrees, worktreeApi } from "../../gateway/api/worktrees";
import { diffFiles } from "../../gateway/api/reviews";
import { diffLineCounts } from "../../chats/model";
import { worktreeDirty } from "../../chats/model";
import { IconBack, IconPlus } from "../../theme/icons";
import { TextButton } from "../../ui/buttons";
import { TwoStepButton } from "../../ui/twoStep";
import { baseChat, chatsIn, checkoutsOf, worktreeCount, type CheckoutRecord, type Project, type ProjectWorktree, type ReviewTarget, type ScreenChat } from "./model/screen";
import { VisibleText } from "../../ui/VisibleText";

const thirtySeconds = 30_000;

function NewWorktree({ hostId, repo, onDone }: { hostId: string; repo: string; onDone: () => void }) {
  const client = useQueryClient();
  const [branch, setBranch] = useState("");
  const [base, setBase] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const create = async () => {
    if (busy || branch.trim() === "") return;
    setBusy(true);
    setError(null);
    try {
      const params: { workspace_path: string; branch: string; base_ref?: string } = { workspace_path: repo, branch: branch.trim() };
      if (base.trim() !== "") params.base_ref = base.trim();
      await createWorktree(client, hostId, params);
      onDone();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      className="cx-wts-form"
      aria-label="New worktree"
      onSubmit={(e) => {
        e.preventDefault();
        void create();
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.stopPropagation();
          onDone();
        }
      }}
    >
      <label>
        <span>Branch</span>
        <input name="branch" required autoFocus value={branch} onChange={(e) => setBranch(e.target.value)} spellCheck={false} />
      </label>
      <label>
        <span>Base ref (optional)</span>
        <input name="base" placeholder="from HEAD" value={base} onChange={(e) => setBase(e.target.value)} spellCheck={false} />
      </label>
      <div className="cx-wts-buttons">
        <TextButton variant="primary" type="submit" disabled={busy || branch.trim() === ""}>{busy ? "Creating…" : "Create"}</TextButton>
        <TextButton onClick={onDone}>Cancel</TextButton>
      </div>
      {error !== null ? <p className="cx-wts-error">{error}</p> : null}
    </form>
  );
}

function LineCounts({ hostId, w }: { hostId: string; w: ProjectWorktree }) {
  const q = useQuery({ ...families.worktreeDiff(hostId, w.path, w.base_ref), staleTime: thirtySeconds, enabled: w.status !== "missing" });
  if (!q.data) return null;
  let added = 0;
  let removed = 0;
  for (const f of diffFiles(q.data)) {
    const c = diffLineCounts(f.unified);
    added += c.added;
    removed += c.removed;
  }
  return (
    <span className="cx-wts-counts">
      <span className="cx-diff-add">{`+${added}`}</span>
      <span className="cx-diff-del">{`−${removed}`}</span>
    </span>
  );
}

function WorktreeRow({ hostId, repo, w, chats, record, onReview, onOpenChat, onRemoved }: {
  hostId: string; repo: string; w: ProjectWorktree; chats: ScreenChat[]; record: CheckoutRecord | null;
  onReview: (t: ReviewTarget) => void; onOpenChat: (hostId: string, sessionId: string) => void; onRemoved: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const chat = chats[0];
  const missing = w.status === "missing";
  const dirty = worktreeDirty(w, record);
  const branch = w.branch ?? "HEAD";
  const remove = async () => {
    setBusy(true);
    setError(null);
    try {
      await worktreeApi.remove(hostId, { workspace_path: repo, path: w.path, force: dirty });
      onRemoved();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <li className="cx-wts-row" data-worktree={w.path}>
      <div className="cx-wts-row-main">
        <span className="cx-wts-branch">{branch}</span>
        {dirty ? <span className="cx-wts-badge">uncommitted</span> : null}
        {missing ? <span className="cx-wts-badge" data-tone="bad">missing</span> : null}
        {record && record.ahead > 0 ? <span className="cx-wts-badge">{`${record.ahead} ahead`}</span> : null}
        <LineCounts hostId={hostId} w={w} />
      </div>
      <div className="cx-wts-row-sub">
        <span className="cx-wts-chat">{chat ? chat.title || "Untitled chat" : "No chat"}</span>
        {chats.length > 1 ? <span className="cx-wts-dim">{`+${chats.length - 1}`}</span> : null}
        <span className="cx-wts-path"><VisibleText text={w.path} /></span>
      </div>
      <div className="cx-wts-buttons">
        {chat ? <TextButton size={24} onClick={() => onOpenChat(hostId, chat.sessionId)}>Open chat</TextButton> : null}
        {!missing ? <TextButton size={24} onClick={() => onReview({ branch, worktreePath: w.path })}>Review</TextButton> : null}
        {!chat ? <TwoStepButton size={24} armed={dirty ? "Discard changes and remove" : "Confirm remove"} busyNow={busy} onConfirm={() => void remove()} /> : null}
      </div>
      {error !== null ? <p className="cx-wts-error">{error}</p> : null}
    </li>
  );
}

export function RepoView({ hostId, up, project, chats, onBack, onReview, onOpenChat }: {
  hostId: string; up: boolean; project: Project; chats: ScreenChat[]; onBack: () => void; onReview: (t: ReviewTarget) => void;
  onOpenChat: (hostId: string, sessionId: string) => void;
}) {
  const client = useQueryClient();
  const repo = project.path;
  const listFamily = families.worktreeList(hostId, repo);
  const list = useQuery({ ...listFamily, enabled: up });
  const worktrees = projectWorktrees(list.data);
  const [creating, setCreating] = useState(false);
  const perWorktree = worktrees.map((w) => chatsIn(chats, repo, w));
  const base = baseChat(chats, repo, worktrees);
  // The checkout records of the newest chat of each worktree and of the repository itself.
  const asked = [...new Set([...perWorktree.flatMap((cs) => (cs[0] ? [cs[0].sessionId] : [])), ...(base ? [base.sessionId] : [])])];
  const records = useQueries({
    queries: asked.map((s) => ({ ...families.sessionCheckouts(hostId, s), staleTime: thirtySeconds, enabled: up })),
    combine: (rs) => rs.flatMap((r) => checkoutRecords(r.data)),
  });
  const match = checkoutsOf(records, repo, worktrees);
  const refreshList = () => void client.invalidateQueries({ queryKey: listFamily.queryKey, exact: true });
  return (
    <div className="cx-wts-repo">
      <div className="cx-wts-top">
        <TextButton size={24} onClick={onBack}>
          <IconBack size={13} />
          Projects
        </TextButton>
      </div>
      <div className="cx-wts-head">
        <h2 className="cx-wts-h">{project.label}</h2>
        <span className="cx-wts-path">{repo}</span>
        <span className="cx-wts-dim">{worktreeCount(worktrees.length)}</span>
        <span className="cx-wts-grow" />
        {!creating ? (
          <TextButton size={26} onClick={() => setCreating(true)}>
            <IconPlus size={13} />
            New worktree
          </TextButton>
        ) : null}
      </div>
      {creating ? <NewWorktree hostId={hostId} repo={repo} onDone={() => setCreating(false)} /> : null}
      {list.error ? <p className="cx-wts-band">{errorText(list.error)}</p> : null}
      <div className="cx-wts-base">
        <span className="cx-wts-branch">{match.base?.branch ?? "base checkout"}</span>
        {match.base?.dirty ? <span className="cx-wts-badge">uncommitted</span> : null}
        <span className="cx-wts-path">{repo}</span>
      </div>
      {list.isPending && list.fetchStatus !== "idle" ? <p className="cx-wts-note">Listing…</p> : null}
      <ul className="cx-wts-list">
        {worktrees.map((w, i) => (
          <WorktreeRow
            key={w.path}
            hostId={hostId}
            repo={repo}
            w={w}
            chats={perWorktree[i] ?? []}
            record={match.of(w)}
            onReview={onReview}
            onOpenChat={onOpenChat}
            onRemoved={refreshList}
          />
        ))}
      </ul>
    </div>
  );
}
