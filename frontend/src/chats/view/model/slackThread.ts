// What a Slack reference gave the agent, as its chip's pop-over shows it: the first messages of
// the thread as "name: words", and the count of messages received.

const messageStart = /^(.+), \d{4}-\d{2}-\d{2} \d{2}:\d{2} UTC:$/;
const shownMessages = 3;
const excerptMax = 300;

/** The first three messages, one per line ("name: words"); cut at 300 characters with "…", else a
 * last line "…" when more messages follow. */
export function slackExcerpt(text: string): string {
  let lines = text.split("\n");
  if (lines[0]?.startsWith("Slack thread ")) lines = lines.slice(2);
  const messages: Array<{ name: string; words: string[] }> = [];
  for (const line of lines) {
    const start = messageStart.exec(line);
    if (start) messages.push({ name: start[1] ?? "", words: [] });
    else messages.at(-1)?.words.push(line);
  }
  const shown = messages.slice(0, shownMessages).map((m) => `${m.name}: ${m.words.join(" ").replace(/\s+/g, " ").trim()}`);
  const excerpt = shown.join("\n");
  if (excerpt.length > excerptMax) return `${excerpt.slice(0, excerptMax)}…`;
  return messages.length > shownMessages ? `${excerpt}\n…` : excerpt;
}

/** "received of total messages" when fewer were received, else the total with "message(s)". */
export function slackCount(received: number, total: number): string {
  if (received < total) return `${received} of ${total} messages`;
  return `${total} message${total === 1 ? "" : "s"}`;
}

/** How many messages the text holds. */
export const receivedMessages = (text: string): number => text.split("\n").filter((l) => messageStart.test(l)).length;
