// The request that scrolled out of view, shown pinned above the transcript: the user messages
// that started a turn (not those sent into a running turn) are the candidates; once the list is
// scrolled down by 96 px, the pinned one is the last candidate above the drawn rows, or among
// them the last whose row ends above the list's top edge + 24 px. A candidate whose row
// straddles that line pins nothing.
import type { TimelineEntry } from "../../model/timeline";
import type { TranscriptRow } from "./rows";

export interface PinCandidate {
  /** The row's index in the list's rows. */
  at: number;
  key: string;
}

/** The keys of user messages that went into a turn already holding one (steering messages). */
export function steerKeys(entries: readonly TimelineEntry[]): Set<string> {
  const out = new Set<string>();
  const prompted = new Set<string>();
  for (const e of entries) {
    if (e.kind !== "item" || e.payload.type !== "user_message" || e.turn === null) continue;
    if (prompted.has(e.turn)) out.add(e.key);
    else prompted.add(e.turn);
  }
  return out;
}

export function pinCandidates(rows: readonly TranscriptRow[], steers: ReadonlySet<string>): PinCandidate[] {
  const out: PinCandidate[] = [];
  rows.forEach((r, at) => {
    if (r.kind === "block" && r.block.kind === "user" && !steers.has(r.key)) out.push({ at, key: r.key });
  });
  return out;
}

export interface PinView {
  scrollTop: number;
  /** The list's top edge, in the same coordinates as the row boxes. */
  listTop: number;
  /** The first drawn row's index. */
  firstDrawn: number;
  /** A drawn row's box, null when the row is not drawn. */
  rowBox(key: string): { top: number; bottom: number } | null;
}

export const pinScrollMin = 96;
export const pinLine = 24;

export function pinnedRequest(candidates: readonly PinCandidate[], v: PinView): string | null {
  if (v.scrollTop < pinScrollMin) return null;
  const line = v.listTop + pinLine;
  // Candidates are in row order: those before the first drawn row are above the view, so only
  // the drawn ones are measured (a long chat has thousands above; this runs on every scroll).
  let lo = 0;
  let hi = candidates.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if ((candidates[mid]?.at ?? Infinity) < v.firstDrawn) lo = mid + 1;
    else hi = mid;
  }
  let pinned: string | null = candidates[lo - 1]?.key ?? null;
  for (let i = lo; i < candidates.length; i++) {
    const c = candidates[i];
    const box = c ? v.rowBox(c.key) : null;
    if (!c || !box) break;
    if (box.bottom <= line) pinned = c.key;
    else if (box.top < line) return null;
    else break;
  }
  return pinned;
}

/** The strip's line about a request's images: "1 image attachment", "3 image attachments". */
export const imageCountText = (n: number): string => `${n} image attachment${n === 1 ? "" : "s"}`;

/** Thumbnails the collapsed strip shows before "+" and the number of the others. */
export const stripThumbs = 4;
