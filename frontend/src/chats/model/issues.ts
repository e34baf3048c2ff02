// Reading an issue reference the way the page shows it: what the agent received of the issue
// (its body excerpt, comment count, size and whether it was cut), the key with the repository,
// the link's label and when it was fetched.

interface IssueSummary {
  /** The body, white space made single blanks, at most 300 characters (then "…"). */
  excerpt: string;
  comments: number;
  cut: boolean;
  /** UTF-8 size of the whole text in KB, one decimal. */
  sizeKb: string;
  /** "title, body, 2 comments, 1.4 KB (cut)". */
  received: string;
}

const commentHeader = /^Comment by .* \(\d{4}-\d{2}-\d{2}\):$/;
const cutMarker = /^\[Cut at \d+(?:\.\d+)? KB\. The full issue is at the link above\.\]$/;
const excerptMax = 300;

export function issueSummary(text: string): IssueSummary {
  let lines = text.split("\n");
  if (lines[0]?.startsWith("Issue ")) lines = lines.slice(2);
  let comments = 0;
  let cut = false;
  const body: string[] = [];
  for (const line of lines) {
    if (commentHeader.test(line.trim())) comments += 1;
    else if (cutMarker.test(line.trim())) cut = true;
    else if (comments === 0) body.push(line);
  }
  const flat = body.join("\n").trim().replace(/\s+/g, " ");
  const excerpt = flat.length > excerptMax ? `${flat.slice(0, excerptMax).trimEnd()}…` : flat;
  const sizeKb = (new TextEncoder().encode(text).length / 1024).toFixed(1);
  const parts = ["title"];
  if (flat !== "") parts.push("body");
  if (comments > 0) parts.push(`${comments} comment${comments === 1 ? "" : "s"}`);
  parts.push(`${sizeKb} KB${cut ? " (cut)" : ""}`);
  return { excerpt, comments, cut, sizeKb, received: parts.join(", ") };
}

/** GitHub: owner/repository from the issue's address, then the key; otherwise the key. */
export function issueDisplayKey(provider: string, key: string, url: string): string {
  if (provider !== "github") return key;
  try {
    const m = /^\/([^/]+)\/([^/]+)\/issues\/\d+\/?$/.exec(new URL(url).pathname);
    return m ? `${m[1]}/${m[2]}${key}` : key;
  } catch {
    return key;
  }
}

export const issueLinkLabel = (provider: string): string => (provider === "github" ? "Open on GitHub" : "Open in Linear");

const two = (n: number) => String(n).padStart(2, "0");
const months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** Today: the local time; otherwise the short month and day (and the year when not this year) and the time. */
export function fetchTimeText(atMs: number, nowMs: number): string {
  const at = new Date(atMs);
  const now = new Date(nowMs);
  const time = `${two(at.getHours())}:${two(at.getMinutes())}`;
  const sameYear = at.getFullYear() === now.getFullYear();
  if (sameYear && at.getMonth() === now.getMonth() && at.getDate() === now.getDate()) return time;
  return `${months[at.getMonth()]} ${at.getDate()}${sameYear ? "" : ` ${at.getFullYear()}`}, ${time}`;
}
