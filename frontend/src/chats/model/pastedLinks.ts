// Links pasted into the composer that become references: a Slack message link, a GitHub issue
// address or a Linear issue address; where the pasted link stands in the draft once the paste
// is in; and whether a fetched GitHub issue is the one the address named.
import { parseSlackLink } from "../../machines/model";
import type { ComposerMention } from "./mentions";

type PastedLink =
  | { kind: "slack"; url: string }
  | { kind: "github"; url: string; owner: string; repo: string; number: number }
  | { kind: "linear"; url: string; key: string };

const githubIssue = /^https:\/\/github\.com\/([A-Za-z0-9-]+)\/([A-Za-z0-9._-]+)\/issues\/(\d{1,9})\/?(?:[?#]\S*)?$/i;
const linearIssue = /^https:\/\/linear\.app\/([A-Za-z0-9_-]+)\/issue\/([A-Za-z][A-Za-z0-9]*-\d{1,9})(?:\/[^\s?#]*)?\/?(?:[?#]\S*)?$/i;

/** The link a pasted text is (blanks around it ignored), or null for any other text. */
export function pastedLink(text: string): PastedLink | null {
  const url = text.trim();
  if (url === "" || /\s/.test(url)) return null;
  const slack = parseSlackLink(url);
  if (slack) return { kind: "slack", url: slack.url };
  const gh = githubIssue.exec(url);
  if (gh) return { kind: "github", url, owner: gh[1] ?? "", repo: gh[2] ?? "", number: Number(gh[3]) };
  const li = linearIssue.exec(url);
  if (li) return { kind: "linear", url, key: (li[2] ?? "").toUpperCase() };
  return null;
}

const canonical = (url: string) => url.trim().replace(/\/+$/, "").toLowerCase();

/** A fetched GitHub issue is the pasted one when its address names the same repository and
 * number (case and trailing slashes ignored). */
export function sameGithubIssue(fetchedUrl: string, link: { owner: string; repo: string; number: number }): boolean {
  return canonical(fetchedUrl) === canonical(`https://github.com/${link.owner}/${link.repo}/issues/${link.number}`);
}

/** Where the pasted link stands now: at the place it was pasted when it is still there, else its
 * first occurrence; never inside a token. Null once the link is gone. */
export function linkRange(
  text: string,
  mentions: readonly ComposerMention[],
  link: string,
  pastedAt: number,
): { start: number; end: number } | null {
  const free = (start: number) => !mentions.some((m) => start < m.end && start + link.length > m.start);
  if (text.slice(pastedAt, pastedAt + link.length) === link && free(pastedAt)) return { start: pastedAt, end: pastedAt + link.length };
  for (let at = text.indexOf(link); at >= 0; at = text.indexOf(link, at + 1)) {
    if (free(at)) return { start: at, end: at + link.length };
  }
  return null;
}
