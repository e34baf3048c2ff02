// Texts of transcript rows that depend on the clock or on what a reference carried: the user
// bubble's tooltip and the excerpt of a chat reference.
import { durationText } from "../../model/blockText";

/** "Sent " and how long ago (`ago`), and on a second line "Session " and the chat's time so far (or in all). */
export function sentTooltip(ago: string, now: number, chatStartMs: number | null, chatEndMs: number | null): string {
  const sent = `Sent ${ago}`;
  if (chatStartMs === null) return sent;
  return `${sent}\nSession ${durationText((chatEndMs ?? now) - chatStartMs)}`;
}

const excerptMax = 360;

/** What a chat reference shows of the text the agent received: its end, without the header line. */
export function chatReferenceExcerpt(text: string): string {
  let body = text;
  if (body.startsWith("[Chat ")) {
    const nl = body.indexOf("\n");
    body = nl < 0 ? "" : body.slice(nl + 1);
  }
  body = body.replace(/\n(?:[ \t]*\n)+/g, "\n").trim();
  return body.length > excerptMax ? `…${body.slice(-excerptMax)}` : body;
}

/** Milliseconds until the next whole second counted from `startMs`. */
export function msToNextSecond(startMs: number, now: number): number {
  const into = (((now - startMs) % 1000) + 1000) % 1000;
  return 1000 - into;
}
