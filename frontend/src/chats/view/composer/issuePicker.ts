// The composer's "#" picker over the folder's issues: what a query also looks up exactly, the
// order of the merged GitHub and Linear lists, and the picker's texts.
import { isClosedIssue, issueAge, issueExtra, type IssueBrief } from "../../../integrations/model";

export const issueDebounceMs = 120;

const pickerGap = 6;
const pickerMinHeight = 160;
const pickerMaxHeight = 360;

/** Where the list opens around the composer's box: below when there is more room there than
 * above, as tall as that room allows (6 px off the box and the window's edge), between 160 and
 * 360 px. */
export function issuePickerPlace(box: { top: number; bottom: number }, viewportHeight: number): { below: boolean; maxHeight: number } {
  const above = box.top - 2 * pickerGap;
  const below = viewportHeight - box.bottom - 2 * pickerGap;
  const room = Math.max(above, below);
  return { below: below > above, maxHeight: Math.round(Math.min(pickerMaxHeight, Math.max(pickerMinHeight, room))) };
}

/** The exact lookups a query asks for: a GitHub number ("12" or "#12"), a Linear key ("abc-12"). */
export function exactLookups(query: string): { number: number | null; linearKey: string | null } {
  const q = query.trim();
  const n = /^#?(\d{1,9})$/.exec(q);
  const key = /^([A-Za-z][A-Za-z0-9]*-\d{1,9})$/.exec(q);
  return { number: n ? Number(n[1]) : null, linearKey: key ? (key[1] ?? "").toUpperCase() : null };
}

/** Exact matches first, then open before closed, the user's first, the most recently updated
 * first; each issue once (by provider and key). */
export function mergeIssues(exact: readonly IssueBrief[], lists: ReadonlyArray<readonly IssueBrief[]>): IssueBrief[] {
  const seen = new Set<string>();
  const once = (i: IssueBrief) => {
    const id = `${i.provider}:${i.key}`;
    if (seen.has(id)) return false;
    seen.add(id);
    return true;
  };
  const head = exact.filter(once);
  const rest = lists
    .flat()
    .filter(once)
    .sort(
      (a, b) =>
        Number(isClosedIssue(a)) - Number(isClosedIssue(b)) ||
        Number(b.assigned_to_me) - Number(a.assigned_to_me) ||
        (b.updated_at_ms ?? 0) - (a.updated_at_ms ?? 0),
    );
  return [...head, ...rest];
}

/** The row's note: the state text and the age, joined by ", ". */
export function issueRowNote(i: IssueBrief, nowMs: number): string {
  return [issueExtra(i), issueAge(i.updated_at_ms, nowMs)].filter(Boolean).join(", ");
}

/** The picker's header: the sources, and where GitHub's issues come from. */
export function issueHeader(o: { repo: string | null; githubReady: boolean; linear: boolean; machine: string }): { title: string; where: string } {
  const title = o.repo ? (o.linear ? `${o.repo} and Linear` : o.repo) : o.linear ? "Linear" : "Issues";
  const where = o.githubReady ? `gh on ${o.machine}` : o.repo ? `on ${o.machine}` : "";
  return { title, where };
}

export type GithubFix = { text: string; action: "terminal" | "sign-in" | null };

/** What GitHub needs when it is not ready for a folder, with the button that fixes it. */
export function githubFix(status: { cli: string; repo: string | null; detail: string | null }, machine: string): GithubFix | null {
  if (status.cli === "ready") return null;
  if (status.detail && !status.detail.includes("gh")) return { text: status.detail, action: null };
  if (status.cli === "missing") return { text: `GitHub issues need gh on ${machine}.`, action: "terminal" };
  return { text: `gh isn’t signed in on ${machine}.`, action: "sign-in" };
}

/** The list's title and its empty text. */
export function issueListTexts(query: string): { title: string; empty: string } {
  return query === ""
    ? { title: "Assigned to you", empty: "No open issues assigned to you" }
    : { title: `Matching “${query}”`, empty: `No issue matches ${query}` };
}
