// The changes section of the chat details panel: each checkout the chat worked in with its files
// against the base, refreshed as the chat works, a file's diff over the page, and the review
// marks and reviews of the chat.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { families, type CheckoutDiff } from "../../../gateway/queries";
import { IconCheck, IconChevronDown, IconChevronRight, IconWarning } from "../../../theme/icons";
import { TextButton } from "../../../ui/buttons";
import { DiffDialog } from "../../../tools/diff";
import { changesEntry, changesView, entryBadge, reviewTarget, staleOnReturn, workMarkStep, type ChangedFile, type ChangesEntry } from "../model/details";
import { fileStatusTitle } from "../../../tools/diff/model";
import { ChatReviews, EntryActions, ReviewMark, useWorkMark } from "./ChangesReview";
import { Section } from "../../../ui/Section";
import { VisibleText } from "../../../ui/VisibleText";

function FileRow({ f, onOpen }: { f: ChangedFile; onOpen: () => void }) {
  const parts = f.path.split("/");
  const base = parts.pop() ?? f.path;
  return (
    <li>
      <button type="button" className="cx-det-file" onClick={onOpen} disabled={f.unified === ""}>
        <span className="cx-det-letter" data-status={f.status} title={fileStatusTitle[f.status] ?? f.status}>{f.status}</span>
        <span className="cx-det-path">
          {parts.length > 0 ? <span className="cx-det-dim"><VisibleText text={`${parts.join("/")}/`} /></span> : null}
          <VisibleText text={base} />
        </span>
        <span className="cx-diff-add">{`+${f.added}`}</span>
        <span className="cx-diff-del">{`−${f.removed}`}</span>
      </button>
    </li>
  );
}

function Entry({ e, open: startOpen, base, showBase, onOpenFile, actions }: {
  e: ChangesEntry; open: boolean; base: string; showBase: boolean; onOpenFile: (e: ChangesEntry, i: number) => void; actions: ReactNode;
}) {
  const [open, setOpen] = useState(startOpen);
  const badge = entryBadge(e, base);
  const n = e.files?.length ?? 0;
  const quiet = n === 0 && e.error === null;
  return (
    <div className="cx-det-entry">
      <button type="button" className="cx-det-entry-head" aria-expanded={quiet ? undefined : open} disabled={quiet} onClick={() => setOpen(!open)}>
        {quiet ? <span className="cx-det-chev" /> : open ? <IconChevronDown size={12} /> : <IconChevronRight size={12} />}
        <span className="cx-det-entry-name">{e.name}</span>
        {badge ? <span className="cx-det-badge" title={badge.title}>{badge.text}</span> : null}
        {showBase && e.base ? <span className="cx-det-dim">{`vs ${e.base}`}</span> : null}
        {n > 0 ? <span className="cx-det-dim cx-det-count">{`${n} ${n === 1 ? "file" : "files"}`}</span> : null}
      </button>
      {open && e.error !== null ? <p className="cx-det-error">{e.error}</p> : null}
      {open && n > 0 ? (
        <ul className="cx-det-files">
          {(e.files ?? []).map((f, i) => (
            <FileRow key={f.path} f={f} onOpen={() => onOpenFile(e, i)} />
          ))}
        </ul>
      ) : null}
      {open ? actions : null}
    </div>
  );
}

/** A request from the transcript to review the changes of a branch or folder. */
export interface ReviewRequest {
  nonce: number;
  branch: string | null;
  workspacePath: string;
}

/** The work mark each chat's changes were last fetched at, for the page's life. */
const fetchedMarks = new Map<string, number>();

export function ChangesSection({ hostId, sessionId, workspace, branch, running, editCount, folderCount, reviewRequest }: {
  hostId: string; sessionId: string; workspace: string; branch: string | null; running: boolean; editCount: number; folderCount: number;
  reviewRequest: ReviewRequest | null;
}) {
  const client = useQueryClient();
  const family = families.sessionCheckoutDiffs(hostId, sessionId);
  const q = useQuery({ ...family, enabled: workspace !== "" });
  // The open diff follows the entry's files as they refresh; a file that went away closes it.
  const [diff, setDiff] = useState<{ checkout: string; path: string } | null>(null);
  // Read once per answer: the panel draws again on every streamed change of the chat.
  const entries = useMemo(() => (q.data ?? []).map((d) => changesEntry(d.checkout, d.files ?? null, d.error ?? null)), [q.data]);
  const openFiles = (e: ChangesEntry | undefined) => (e?.files ?? []).filter((f) => f.unified !== "");
  // A review request opens the first file of the entry it names until the dialog is used or
  // closed; when no entry has it, the changes are refreshed once and the request is dropped if
  // they still lack it.
  const [consumed, setConsumed] = useState<number | null>(null);
  const live = reviewRequest && reviewRequest.nonce !== consumed ? reviewRequest : null;
  const requested = live ? reviewTarget(entries, live) : undefined;
  const requestedFile = openFiles(requested)[0];
  const refreshedFor = useRef<number | null>(null);
  useEffect(() => {
    if (!live || requestedFile || q.data === undefined || refreshedFor.current === live.nonce) return;
    refreshedFor.current = live.nonce;
    void client.invalidateQueries({ queryKey: family.queryKey, exact: true }).then(() => {
      const again = (client.getQueryData<CheckoutDiff[]>(family.queryKey) ?? []).map((d) => changesEntry(d.checkout, d.files ?? null, d.error ?? null));
      if (!openFiles(reviewTarget(again, live))[0]) setConsumed(live.nonce);
    });
  }, [client, family.queryKey, live, requestedFile, q.data]);
  const shownDiff = requested && requestedFile ? { checkout: requested.checkout, path: requestedFile.path } : diff;
  const diffFiles = shownDiff ? openFiles(entries.find((e) => e.checkout === shownDiff.checkout)) : [];
  const diffAt = shownDiff ? diffFiles.findIndex((f) => f.path === shownDiff.path) : -1;
  const showDiff = (next: { checkout: string; path: string } | null) => {
    if (reviewRequest) setConsumed(reviewRequest.nonce);
    setDiff(next);
  };
  // A file that leaves the changes closes its dialog for good: it does not reopen when the file
  // comes back with a later refresh. A refresh of its checkout that failed says nothing of it.
  const diffEntry = diff ? entries.find((e) => e.checkout === diff.checkout) : undefined;
  const diffGone = diff !== null && q.data !== undefined
    && (diffEntry === undefined || (diffEntry.error === null && !openFiles(diffEntry).some((f) => f.path === diff.path)));
  if (diffGone) setDiff(null);
  // Asked of the cache, not of this render: focus and visibilitychange come back to back.
  const refresh = () => {
    if (client.isFetching({ queryKey: family.queryKey, exact: true }) === 0) void client.invalidateQueries({ queryKey: family.queryKey, exact: true });
  };
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;
  // Refetch when the turn ends and shortly after the chat's edits or folders change.
  const wasRunning = useRef(running);
  useEffect(() => {
    if (wasRunning.current && !running) refreshRef.current();
    wasRunning.current = running;
  }, [running]);
  // The file changes the chat finished and the folders its commands ran in: either moving means
  // the checkouts may have changed.
  const counters = `${editCount}/${folderCount}`;
  const firstCounters = useRef(counters);
  useEffect(() => {
    if (counters === firstCounters.current) return;
    const t = setTimeout(() => refreshRef.current(), 1500);
    return () => clearTimeout(t);
  }, [counters]);
  // Refetch when the chat's work moved past the mark its changes were last fetched at.
  const workMark = useWorkMark(hostId, sessionId);
  const loaded = q.data !== undefined;
  useEffect(() => {
    if (!loaded) return;
    const key = `${hostId}\u0000${sessionId}`;
    const step = workMarkStep(fetchedMarks.get(key), workMark);
    if (step.record !== null) fetchedMarks.set(key, step.record);
    if (step.refresh) refreshRef.current();
  }, [hostId, sessionId, workMark, loaded]);
  // Back in the window, changes older than 15 s are fetched again.
  const updatedAt = useRef(q.dataUpdatedAt);
  updatedAt.current = q.dataUpdatedAt;
  useEffect(() => {
    const back = () => {
      if (document.visibilityState === "visible" && staleOnReturn(updatedAt.current, Date.now())) refreshRef.current();
    };
    window.addEventListener("focus", back);
    document.addEventListener("visibilitychange", back);
    return () => {
      window.removeEventListener("focus", back);
      document.removeEventListener("visibilitychange", back);
    };
  }, []);

  if (workspace === "") {
    return (
      <Section title="Changes">
        <p className="cx-det-note">Waiting for chat…</p>
      </Section>
    );
  }
  const v = changesView(entries, workspace, branch);
  const base = v.commonBase || "the base branch";
  const extra = (
    <TextButton size={24} disabled={q.isFetching} onClick={refresh}>
      {q.isFetching && q.data ? "Refreshing…" : "Refresh"}
    </TextButton>
  );
  let content: ReactNode;
  if (q.data === undefined) {
    content = q.error ? <p className="cx-det-error">{q.error instanceof Error ? q.error.message : String(q.error)}</p> : <p className="cx-det-note">Loading changes…</p>;
  } else {
    content = (
      <>
        <div className="cx-det-changes-head" data-tone={v.header.tone}>
          {/* The icon stays with its text however narrow the panel: the text wraps beside it. */}
          <span className="cx-det-changes-sum">
            {v.header.tone === "clean" ? <IconCheck size={13} /> : v.header.tone === "error" ? <IconWarning size={13} /> : null}
            <span>{v.header.text}</span>
          </span>
          {v.commonBase ? <span className="cx-det-dim">{`vs ${v.commonBase}`}</span> : null}
          <ReviewMark hostId={hostId} sessionId={sessionId} clean={v.header.tone === "clean"} />
        </div>
        {q.isRefetchError ? <p className="cx-det-error">{`Couldn't refresh: ${q.error instanceof Error ? q.error.message : String(q.error)}`}</p> : null}
        {v.entries.map((e, i) => (
          <Entry
            key={e.checkout || i}
            e={e}
            open={i === 0 && v.ownOpen}
            base={e.base || base}
            showBase={v.commonBase === null}
            onOpenFile={(entry, at) => {
              const f = entry.files?.[at];
              if (f) showDiff({ checkout: entry.checkout, path: f.path });
            }}
            actions={<EntryActions hostId={hostId} sessionId={sessionId} workspace={workspace} e={e} />}
          />
        ))}
        <ChatReviews hostId={hostId} sessionId={sessionId} />
      </>
    );
  }
  return (
    <Section title="Changes" extra={extra}>
      {content}
      {shownDiff && diffAt >= 0 ? (
        <DiffDialog
          files={diffFiles.map((f) => ({ ...f, statusTitle: fileStatusTitle[f.status] ?? f.status }))}
          at={diffAt}
          onAt={(at) => showDiff({ ...shownDiff, path: diffFiles[at]?.path ?? shownDiff.path })}
          onClose={() => showDiff(null)}
        />
      ) : null}
    </Section>
  );
}

