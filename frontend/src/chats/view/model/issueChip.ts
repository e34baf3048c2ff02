// The chat's linked issue as the header shows it: read from the chat's record, its link label,
// the pull request's text, and the text the header's layout counts.
import { isObj } from "../../model/json";

export interface HeaderIssue {
  provider: "github" | "linear";
  key: string;
  title: string;
  url: string;
  pr: { number: number; state: string; url: string } | null;
}

export interface IssueLive {
  state: string;
  label: string;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

/** The chat's `issue` record, or null when it names no issue. */
export function headerIssue(v: unknown): HeaderIssue | null {
  if (!isObj(v) || str(v.key) === "") return null;
  const pr = isObj(v.pr) && typeof v.pr.number === "number" && Number.isFinite(v.pr.number)
    ? { number: v.pr.number, state: str(v.pr.state) || "open", url: str(v.pr.url) }
    : null;
  return { provider: v.provider === "linear" ? "linear" : "github", key: str(v.key), title: str(v.title), url: str(v.url), pr };
}

export const issueLinkLabel = (provider: string): string => (provider === "linear" ? "Open in Linear" : "Open on GitHub");

/** The pull request button's text and hover. */
export function prText(pr: { number: number; state: string }): { text: string; hover: string } {
  const open = pr.state === "open";
  return {
    text: `→ PR #${pr.number}${open ? "" : ` ${pr.state}`}`,
    hover: `Pull request #${pr.number}${open ? "" : `, ${pr.state}`} — open on the forge`,
  };
}

/** What the header's layout counts for the chip: key, state label, the PR and its state. */
export function issueLayoutText(issue: HeaderIssue, live: IssueLive | null): string {
  return [issue.key, live?.label ?? "", issue.pr ? `→ PR #${issue.pr.number}` : "", issue.pr && issue.pr.state !== "open" ? issue.pr.state : ""]
    .filter(Boolean)
    .join(" ");
}
