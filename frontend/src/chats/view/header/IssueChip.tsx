// The header's chip of the chat's linked issue: its live state icon, key and state label,
// opening the issue; and, when a pull request is linked, a second button that opens it.
import { openExternal } from "../../../bridge/links";
import { issueLinkLabel, prText, type HeaderIssue, type IssueLive } from "../model/issueChip";

function IssueStateIcon({ provider, state, label }: { provider: string; state: string | null; label?: string }) {
  return (
    <span
      className="cx-issue-icon"
      data-provider={provider}
      data-state={state ?? undefined}
      role={label ? "img" : undefined}
      aria-label={label}
      title={label}
      aria-hidden={label ? undefined : true}
    />
  );
}

export function IssueChip({ issue, live }: { issue: HeaderIssue; live: IssueLive | null }) {
  const pr = issue.pr ? prText(issue.pr) : null;
  return (
    <span className="cx-hdr-issue cx-no-drag">
      <button type="button" className="cx-hdr-chip" title={`${issue.title} — ${issueLinkLabel(issue.provider)}`} onClick={() => void openExternal(issue.url)}>
        <IssueStateIcon provider={issue.provider} state={live?.state ?? null} />
        <span className="cx-mono">{issue.key}</span>
        {live?.label ? <span className="cx-hdr-issue-state">{live.label}</span> : null}
      </button>
      {issue.pr && pr ? (
        <button type="button" className="cx-hdr-chip" data-pr-state={issue.pr.state} title={pr.hover} onClick={() => void openExternal(issue.pr?.url ?? "")}>
          {pr.text}
        </button>
      ) : null}
    </span>
  );
}
