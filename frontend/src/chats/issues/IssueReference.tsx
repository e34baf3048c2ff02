// An issue the agent received, as a chip in the transcript: its key and title, opening a panel
// with the issue's key, link, title, the start of its text and what exactly the agent received.
import { isWebAddress, openExternal } from "../../bridge/links";
import { fetchTimeText, issueDisplayKey, issueLinkLabel, issueSummary } from "../model/issues";
import { fetchedAt, ReceivedPopover } from "../view/rows/ReceivedPopover";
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
  const provider = str(part.provider);
  const key = str(part.key);
  const title = str(part.title);
  const url = str(part.url);
  const summary = issueSummary(str(part.text));
  const fetched = fetchedAt(part);
  const icon = <IssueStateIcon provider={provider} state={provider === "github" ? "open" : "unstarted"} />;
  return (
    <ReceivedPopover
      label={`${key} ${title}: what the agent received`}
      chipClassName="cx-issue-chip"
      chip={
        <>
          {icon}
          <span className="cx-issue-key">{key}</span>
          <span>{title}</span>
        </>
      }
      panelLabel={`${key} ${title}`}
      headIcon={icon}
      head={issueDisplayKey(provider, key, url)}
      action={() =>
        isWebAddress(url) ? (
          <button type="button" className="cx-issue-link" onClick={() => void openExternal(url)}>
            {issueLinkLabel(provider)}
          </button>
        ) : null
      }
      title={title}
      excerpt={summary.excerpt || "No description."}
      foot={(now) => `What the agent received: ${summary.received}` + (fetched !== null ? ` · fetched ${fetchTimeText(fetched, now)}` : "")}
    />
  );
}
