// An issue the agent received, as a chip in the transcript: its key and title, opening a panel
// with the issue's key, link, title, the start of its text and what exactly the agent received.
import { useId, useState } from "react";
import { isWebAddress, openExternal } from "../../bridge/links";
import { Popover } from "../../ui/menu";
import { fetchTimeText, issueDisplayKey, issueLinkLabel, issueSummary } from "../model/issues";
import "./issues.css";

/** An issue's state: GitHub open or closed; Linear completed, canceled, started, backlog or triage; else a plain ring. */
export function IssueStateIcon({ provider, state, label, size = 14 }: { provider: string; state: string | null; label?: string; size?: number }) {
  const kind =
    state === null ? "none"
      : provider === "github" ? (state === "closed" ? "gh-closed" : "gh-open")
        : state === "completed" || state === "canceled" || state === "started" ? state
          : state === "backlog" || state === "triage" ? "backlog" : "none";
  return (
    <svg
      className="cx-issue-icon"
      data-state={kind}
      width={size}
      height={size}
      viewBox="0 0 16 16"
      role={label ? "img" : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
    >
      {label ? <title>{label}</title> : null}
      {kind === "completed" || kind === "canceled" ? (
        <>
          <circle cx="8" cy="8" r="7" className="cx-issue-fill" />
          <path d={kind === "completed" ? "M5 8.2l2 2 4-4.2" : "M5.5 5.5l5 5M10.5 5.5l-5 5"} className="cx-issue-mark" />
        </>
      ) : (
        <>
          <circle cx="8" cy="8" r="6.5" className="cx-issue-ring" strokeDasharray={kind === "backlog" ? "2 2" : undefined} />
          {kind === "started" ? <path d="M8 3.5a4.5 4.5 0 0 1 0 9z" className="cx-issue-half" /> : null}
          {kind === "gh-open" || kind === "gh-closed" ? <circle cx="8" cy="8" r="1.6" className="cx-issue-dot" /> : null}
        </>
      )}
    </svg>
  );
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function IssueReferenceChip({ part }: { part: Record<string, unknown> }) {
  const [open, setOpenState] = useState(false);
  // The fetch time reads against the moment the panel opened.
  const [now, setNow] = useState(0);
  const setOpen = (o: boolean) => {
    if (o) setNow(Date.now());
    setOpenState(o);
  };
  const id = useId();
  const provider = str(part.provider);
  const key = str(part.key);
  const title = str(part.title);
  const url = str(part.url);
  const summary = issueSummary(str(part.text));
  const fetched = typeof part.fetched_at_ms === "number" && Number.isFinite(part.fetched_at_ms) ? part.fetched_at_ms : null;
  const toggle = `issue-${id}`;
  return (
    <Popover
      id={toggle}
      open={open}
      onOpenChange={setOpen}
      label={`${key} ${title}`}
      anchor={
        <button type="button" className="cx-ref-chip cx-issue-chip" data-cx-pop-toggle={toggle} aria-label={`${key} ${title}: what the agent received`} onClick={() => setOpen(!open)}>
          <IssueStateIcon provider={provider} state={provider === "github" ? "open" : "unstarted"} />
          <span className="cx-issue-key">{key}</span>
          <span>{title}</span>
        </button>
      }
    >
      <div className="cx-issue-panel">
        <div className="cx-issue-head">
          <IssueStateIcon provider={provider} state={provider === "github" ? "open" : "unstarted"} />
          <span className="cx-issue-key">{issueDisplayKey(provider, key, url)}</span>
          {isWebAddress(url) ? (
            <button type="button" className="cx-issue-link" onClick={() => void openExternal(url)}>
              {issueLinkLabel(provider)}
            </button>
          ) : null}
        </div>
        <h4 className="cx-issue-title">{title}</h4>
        <p className="cx-issue-excerpt">{summary.excerpt || "No description."}</p>
        <p className="cx-issue-foot">
          {`What the agent received: ${summary.received}`}
          {fetched !== null ? ` · fetched ${fetchTimeText(fetched, now)}` : ""}
        </p>
      </div>
    </Popover>
  );
}
