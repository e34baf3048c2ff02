// A project's worktree control in the sidebar: the count of worktrees that archived chats left
// behind, and a popover that lists them with their state, opens their review and deletes the
// ones no visible or running chat uses (one by one, chosen, or all unattached), after a
// confirmation.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState } from "react";
import { useHostHealth } from "../../ui/hooks";

import { removeLeftWorktrees, type WorktreeRecord, worktreeRecords } from "../../gateway/api/worktrees";
import { errorText } from "../../gateway/model/errors";
import { families } from "../../gateway/queries";
import { navigate } from "../../navigation/store";
import { IconFolder } from "../../theme/icons";
import { TextButton } from "../../ui/buttons";
import { Popover } from "../../ui/menu";
import {
  bulkPlan, chatListFingerprint, cleanupRows, countLabel, outcomeLines, removalTexts, singlePlan, type CleanupRow, type RemovalPlan,
} from "../model/worktrees";
import { useFleet } from "../useFleet";
import { Confirm } from "../../ui/Confirm";
import "./worktrees.css";
import { VisibleText } from "../../ui/VisibleText";
import { showBidiControls } from "../../ui/model/bidi";

function useWorktrees(hostId: string, path: string, connected: boolean) {
  const hidden = useQuery({ ...families.worktreeHidden(hostId, path), enabled: connected, select: worktreeRecords });
  const unattached = useQuery({ ...families.worktreeUnattached(hostId, path), enabled: connected, select: worktreeRecords });
  const refetch = () => {
    if (!connected) return;
    void hidden.refetch();
    void unattached.refetch();
  };
  // The machine's chat list changed in what decides which worktrees are left behind.
  const fingerprint = useFleet((m) => chatListFingerprint(m.liveRows.filter((r) => r.hostId === hostId)));
  const seen = useRef(fingerprint);
  useEffect(() => {
    if (fingerprint === seen.current) return;
    seen.current = fingerprint;
    refetch();
    // Only a change of the list asks again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [fingerprint]);
  return { hidden, unattached, refetch };
}

export function WorktreeCleanup({ hostId, path, name }: { hostId: string; path: string; name: string }) {
  // An unhealthy machine is still connected: its worktrees are asked for and can be deleted.
  const offline = useHostHealth(hostId) === "offline";
  const client = useQueryClient();
  const { hidden, unattached, refetch } = useWorktrees(hostId, path, !offline);
  const [open, setOpen] = useState(false);
  const [chosen, setChosen] = useState<ReadonlySet<string>>(new Set());
  const [plan, setPlan] = useState<RemovalPlan | null>(null);
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<string[]>([]);
  const records: WorktreeRecord[] | null = hidden.data ?? null;
  const rows = useMemo(() => cleanupRows(records ?? [], unattached.data ?? null, offline), [records, unattached.data, offline]);
  const count = records === null ? null : records.length;
  const showCount = count !== null && (count > 0 || open);
  const id = `worktrees-${hostId}-${path}`;
  const label = countLabel(count, offline);

  const remove = async (p: RemovalPlan) => {
    if (offline) return;
    setBusy(true);
    const results = await removeLeftWorktrees(client, hostId, path, p.rows, p.force);
    const deleted = new Set<string>();
    const failures: Array<{ branch: string; error: string }> = [];
    results.forEach((res, i) => {
      const r = p.rows[i] as CleanupRow;
      if (res.status === "fulfilled") deleted.add(r.path);
      else failures.push({ branch: r.branchText, error: errorText(res.reason) });
    });
    refetch();
    setChosen(new Set());
    setOutcome(outcomeLines(deleted.size, p.skipped, failures));
    setBusy(false);
    setPlan(null);
  };

  const toggle = (r: CleanupRow) => {
    const next = new Set(chosen);
    if (next.has(r.path)) next.delete(r.path);
    else next.add(r.path);
    setChosen(next);
  };
  /** Confirms a delete; a bulk delete that leaves nothing to delete only says what it skipped. */
  const ask = (p: RemovalPlan) => {
    if (p.rows.length > 0) setPlan(p);
    else setOutcome(outcomeLines(0, p.skipped, []));
  };
  const anyDirty = rows.some((r) => r.dirty);
  const texts = plan ? removalTexts(plan) : null;

  return (
    <>
      <Popover
        id={id}
        open={open}
        onOpenChange={(o) => {
          setOpen(o);
          if (o) refetch();
        }}
        label={`${name} · Worktrees`}
        sheet
        anchor={
          <button
            type="button"
            className="cx-wt-count"
            data-cx-popover-toggle={id}
            aria-label={label}
            title={label}
            aria-expanded={open}
            onClick={() => {
              if (!open) refetch();
              setOpen(!open);
            }}
          >
            <IconFolder size={12} />
            {showCount ? <span>{count}</span> : null}
          </button>
        }
      >
        <div className="cx-wt">
          <h3 className="cx-wt-title">{`${name} · Worktrees`}</h3>
          <p className="cx-wt-note">Worktrees associated with hidden conversations</p>
          {offline ? <p className="cx-wt-note">Machine offline. Showing the last known list.</p> : null}
          {hidden.error ? <p className="cx-wt-error" role="alert">{errorText(hidden.error)}</p> : null}
          {unattached.error ? <p className="cx-wt-error" role="alert">{errorText(unattached.error)}</p> : null}
          {rows.length === 0 ? (
            <p className="cx-wt-note">{hidden.isFetching ? "Checking worktrees…" : "No worktrees associated with hidden conversations."}</p>
          ) : (
            <ul className="cx-wt-list">
              {rows.map((r) => (
                <li key={r.path} className="cx-wt-row" data-blocked={r.blocked ? "" : undefined}>
                  <input
                    type="checkbox"
                    aria-label={`Select ${r.branch} at ${r.path}`}
                    checked={chosen.has(r.path)}
                    disabled={r.blocked !== null || busy}
                    onChange={() => toggle(r)}
                  />
                  <span className="cx-wt-branch">{r.branchText}</span>
                  <span className="cx-wt-path" title={showBidiControls(r.path)}><VisibleText text={r.path} /></span>
                  <span className="cx-wt-status" data-status={r.status}>{r.statusText}</span>
                  {r.blocked ? <span className="cx-wt-why">{r.blocked}</span> : null}
                  {!r.missing && !offline ? (
                    <TextButton
                      size={24}
                      onClick={() => {
                        setOpen(false);
                        navigate({ kind: "utility", which: "worktrees", deepLink: { hostId, repoPath: path, branch: r.branch, worktreePath: r.path } });
                      }}
                    >
                      Review
                    </TextButton>
                  ) : null}
                  <TextButton size={24} aria-label={`Delete ${r.branch} at ${r.path}`} disabled={r.blocked !== null || busy} onClick={() => setPlan(singlePlan(r))}>
                    Delete
                  </TextButton>
                </li>
              ))}
            </ul>
          )}
          <div className="cx-wt-buttons">
            <TextButton size={24} disabled={offline} onClick={refetch}>
              Refresh
            </TextButton>
            <TextButton size={24} disabled={chosen.size === 0 || busy} onClick={() => ask(bulkPlan(rows.filter((r) => chosen.has(r.path))))}>
              Delete selected…
            </TextButton>
            <TextButton size={24} disabled={!rows.some((r) => r.blocked === null) || busy} onClick={() => ask(bulkPlan(rows))}>
              Delete unattached…
            </TextButton>
          </div>
          {anyDirty ? <p className="cx-wt-note">Bulk deletion skips worktrees with uncommitted changes.</p> : null}
          {outcome.length > 0 ? (
            <div className="cx-wt-outcome" role="status">
              {outcome.map((l) => (
                <p key={l}>{l}</p>
              ))}
            </div>
          ) : null}
          {/* Inside the popover's tree (the dialog portals itself), so that using it does not count as outside the popover. */}
          {plan && texts ? (
            <Confirm
              title={texts.title}
              lines={[...texts.lines.map((text) => ({ text })), ...(offline ? [{ text: "Machine offline. Reconnect before deleting." }] : [])]}
              action={texts.action}
              busy={busy}
              busyAction="Deleting…"
              danger
              onConfirm={() => void remove(plan)}
              onCancel={() => setPlan(null)}
            />
          ) : null}
        </div>
      </Popover>
    </>
  );
}
