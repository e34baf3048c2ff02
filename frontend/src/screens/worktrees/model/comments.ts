// A review's comments on the page: the pending id an added comment shows under until the gateway
// confirms it (the cached list's changes are gateway/api/reviewComments), where a comment is, and
// a review's delivery id, kept for the retries of one send.

interface Identified {
  id: string;
}

const pendingPrefix = "pending:";
export const isPending = (c: Identified): boolean => c.id.startsWith(pendingPrefix);
export const pendingId = (uuid: string): string => `${pendingPrefix}${uuid}`;

/** Where a comment is: "overall" for a note, else its line or range. */
export function commentPlace(c: { path: string | null; line_start: number; line_end: number }): string {
  if (c.path === null) return "overall";
  return c.line_start === c.line_end ? `Line ${c.line_start}` : `Lines ${c.line_start}–${c.line_end}`;
}

/** The composer's and a comment's label: path:line, path:start-end, or "overall" for a note. */
export function rangeLabel(path: string | null, start: number, end: number): string {
  if (path === null) return "overall";
  return start === end ? `${path}:${start}` : `${path}:${start}-${end}`;
}

/** Delivery ids per review (chat, path, base): retries of the same content keep one id until a
 * send of it succeeds; once its comments changed (one added or deleted) the review is another one
 * and gets a new id, so that a gateway that already took the old id cannot answer the new review
 * with the old one's outcome. A new reviewed mark alone keeps the id: a send whose answer was lost
 * may have been delivered, and a fresh id would deliver it twice. */
export class DeliveryIds {
  private readonly ids = new Map<string, { id: string; content: string }>();
  constructor(private readonly make: () => string) {}
  take(key: string, content: string): string {
    const had = this.ids.get(key);
    if (had && had.content === content) return had.id;
    const id = this.make();
    this.ids.set(key, { id, content });
    return id;
  }
  delivered(key: string): void {
    this.ids.delete(key);
  }
}

/** What makes a review another one: its confirmed comments. */
export const reviewContent = (commentIds: readonly string[]): string => reviewKey(...commentIds);

/** Remembers which keys were seen: true the first time only. */
export class OnceSet {
  private readonly seen = new Set<string>();
  first(key: string): boolean {
    if (this.seen.has(key)) return false;
    this.seen.add(key);
    return true;
  }
}

export const reviewKey = (...parts: Array<string | number | null>): string => parts.map((p) => String(p ?? "")).join("\u0000");
