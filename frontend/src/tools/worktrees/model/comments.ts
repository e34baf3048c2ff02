// A review's comments as the page holds them while the gateway confirms each change: an added
// comment shows at once under a pending id, a deleted one goes at once and comes back at its
// place when the delete fails; a review's delivery id is kept for the retries of one send.

interface Identified {
  id: string;
}

export const pendingPrefix = "pending:";
export const isPending = (c: Identified): boolean => c.id.startsWith(pendingPrefix);
export const pendingId = (uuid: string): string => `${pendingPrefix}${uuid}`;

/** Where a comment is: "overall" for a note, else its line or range. */
export function commentPlace(c: { path: string | null; line_start: number; line_end: number }): string {
  if (c.path === null) return "overall";
  return c.line_start === c.line_end ? `Line ${c.line_start}` : `Lines ${c.line_start}–${c.line_end}`;
}

export const withAdded = <T extends Identified>(list: readonly T[], c: T): T[] => [...list, c];

/** The pending comment replaced by the confirmed one, or dropped (`confirmed` null). */
export function settled<T extends Identified>(list: readonly T[], id: string, confirmed: T | null): T[] {
  return confirmed ? list.map((c) => (c.id === id ? confirmed : c)) : list.filter((c) => c.id !== id);
}

/** The list without a comment, and where it was. */
export function withoutComment<T extends Identified>(list: readonly T[], id: string): { list: T[]; at: number } {
  return { list: list.filter((c) => c.id !== id), at: list.findIndex((c) => c.id === id) };
}

/** A comment put back where it was (or last when the list got shorter). */
export function putBack<T extends Identified>(list: readonly T[], c: T, at: number): T[] {
  if (list.some((x) => x.id === c.id)) return [...list];
  const out = [...list];
  out.splice(Math.min(Math.max(at, 0), out.length), 0, c);
  return out;
}

/** Delivery ids per review (chat, path, base): the same id until a send of it succeeds. */
export class DeliveryIds {
  private readonly ids = new Map<string, string>();
  constructor(private readonly make: () => string) {}
  take(key: string): string {
    let id = this.ids.get(key);
    if (!id) {
      id = this.make();
      this.ids.set(key, id);
    }
    return id;
  }
  delivered(key: string): void {
    this.ids.delete(key);
  }
}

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
