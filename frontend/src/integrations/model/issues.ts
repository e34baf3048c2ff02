// The new chat screen's issues: the user's open issues of the folder's sources, their notes and
// ages, the branch a chat on an issue works on, and the text the agent receives with it.
import { joinNames } from "../../ui/model/words";

export interface IssueBrief {
  provider: "github" | "linear";
  key: string;
  number: number | null;
  url: string;
  title: string;
  state: string;
  state_label: string | null;
  labels: string[];
  updated_at_ms: number | null;
  assigned_to_me: boolean;
}

export interface IssueComment {
  author: string;
  created_at_ms: number | null;
  body: string;
}

export interface FullIssue extends IssueBrief {
  body: string;
  comments: IssueComment[] | null;
  branch_name: string | null;
}

const closedStates = new Set(["closed", "completed", "canceled", "cancelled"]);
export const isClosedIssue = (i: IssueBrief): boolean => closedStates.has(i.state.toLowerCase());

/** Up to four open issues assigned to the user across both sources, the most recently updated
 * first, each once. */
export function yourIssues(github: readonly IssueBrief[], linear: readonly IssueBrief[], max = 4): IssueBrief[] {
  const seen = new Set<string>();
  const out: IssueBrief[] = [];
  for (const i of [...github, ...linear]) {
    const id = `${i.provider}:${i.key}`;
    if (!i.assigned_to_me || isClosedIssue(i) || seen.has(id)) continue;
    seen.add(id);
    out.push(i);
  }
  return out.sort((a, b) => (b.updated_at_ms ?? 0) - (a.updated_at_ms ?? 0)).slice(0, max);
}

/** The small note beside an issue: Linear's state label, or GitHub's "closed" or labels. */
export function issueExtra(i: IssueBrief): string {
  if (i.provider === "linear") return i.state_label ?? "";
  return isClosedIssue(i) ? "closed" : i.labels.join(", ");
}

/** "now", then minutes, hours, days (under 14), weeks (under 60 days), months, years. */
export function issueAge(updatedMs: number | null, nowMs: number): string {
  if (updatedMs === null) return "";
  const s = Math.max(0, (nowMs - updatedMs) / 1000);
  const days = s / 86_400;
  if (s < 60) return "now";
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h`;
  if (days < 14) return `${Math.floor(days)}d`;
  if (days < 60) return `${Math.floor(days / 7)}w`;
  if (days < 365) return `${Math.floor(days / 30)}mo`;
  return `${Math.floor(days / 365)}y`;
}

/** Lower-case a–z and digits joined by "-", accents dropped; cut at a dash past half the limit. */
function slugOf(text: string, limit: number): string {
  const s = text
    .normalize("NFD")
    .replace(/\p{M}+/gu, "")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  if (s.length <= limit) return s;
  const cut = s.slice(0, limit);
  const dash = cut.lastIndexOf("-");
  return (dash > limit / 2 ? cut.slice(0, dash) : cut).replace(/-+$/, "");
}

/** The branch a chat on the issue works on: Linear's own name, else one made of its number and title. */
export function issueBranch(i: FullIssue): string {
  if (i.branch_name) return i.branch_name;
  const id = i.number !== null ? String(i.number) : i.key.replace(/^#/, "");
  const slug = slugOf(i.title, 32);
  return slug ? `palv/${id}-${slug}` : `palv/${id}`;
}

const maxIssueChars = 8192;

const day = (ms: number | null) => (ms === null ? "unknown date" : new Date(ms).toISOString().slice(0, 10));

/** What the agent receives: the heading and link, then the body and comments, cut at 8 KB. */
export function issueText(i: FullIssue): string {
  const head = `Issue ${i.key}: ${i.title}\n${i.url}`;
  const parts: string[] = [];
  if (i.body.trim() !== "") parts.push(i.body.trim());
  for (const c of i.comments ?? []) parts.push(`Comment by ${c.author} (${day(c.created_at_ms)}):\n${c.body.trim()}`);
  let rest = parts.join("\n\n");
  if (rest.length > maxIssueChars) rest = `${rest.slice(0, maxIssueChars)}\n\n[Cut at ${maxIssueChars / 1024} KB. The full issue is at the link above.]`;
  return rest === "" ? head : `${head}\n\n${rest}`;
}

/** The note under the composer while an issue is attached. */
export function issueNote(i: FullIssue): string {
  const what = ["title"];
  if (i.body.trim() !== "") what.push("body");
  const n = i.comments?.length ?? 0;
  if (n > 0) what.push(n === 1 ? "1 comment" : `${n} comments`);
  const kb = (new TextEncoder().encode(issueText(i)).length / 1024).toFixed(1);
  return `The chat will be titled ${i.title} and linked to ${i.key}. The agent gets the issue’s ${joinNames(what)} (${kb} KB).`;
}

/** "Your issues"' empty state: loading, the first source error, or none assigned. */
export function issuesEmptyText(a: { loading: boolean; githubError: string | null; linearError: string | null }): string {
  if (a.loading) return "Loading your issues…";
  if (a.githubError) return a.githubError;
  if (a.linearError) return a.linearError;
  return "No open issues assigned to you.";
}
