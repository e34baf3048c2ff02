// The request that scrolled out of view, shown pinned above the transcript: the user messages
// that started a turn (not those sent into a running turn) are the candidates; once the list is
// scrolled down by 96 px, the pinned one is the last candidate above the drawn rows, or among
// them the last whose row ends above the list's top edge + 24 px. A candidate whose row
// straddles that line pins nothing.
import { ChunkList } from "../../model/chunkList";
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
    if (isCandidate(r, steers)) out.push({ at, key: r.key });
  });
  return out;
}

const isCandidate = (r: TranscriptRow, steers: ReadonlySet<string>): boolean =>
  r.kind === "block" && r.block.kind === "user" && !steers.has(r.key);

// The scans below carry on from the previous one: what they found before the lowest changed
// index stays, the rest is looked at again, so a streamed change costs the changed end only.

interface Found {
  key: string;
  at: number;
}

/** How many of the found items (in index order) lie before `low`. */
function countBefore(found: ChunkList<{ at: number }>, low: number): number {
  let lo = 0;
  let hi = found.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if ((found.get(mid)?.at ?? Infinity) < low) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** Whether the items found again from `kept` on are the ones found there before. */
function sameTail(before: ChunkList<Found>, after: ChunkList<Found>, kept: number): boolean {
  if (before.length !== after.length) return false;
  for (let i = kept; i < after.length; i += 1) {
    const a = before.get(i);
    const b = after.get(i);
    if (a?.key !== b?.key || a?.at !== b?.at) return false;
  }
  return true;
}

/** The steering messages of a list of entries, as a scan that the next one carries on. */
export interface SteerScan {
  list: ChunkList<TimelineEntry>;
  /** Each turn's first user message, in index order. */
  firsts: ChunkList<{ turn: string; at: number }>;
  prompted: ReadonlyMap<string, number>;
  found: ChunkList<Found>;
  keys: ReadonlySet<string>;
}

/** The steering messages of `list` (the keys equal `steerKeys` of its entries; unchanged keys keep their set). */
export function scanSteers(list: ChunkList<TimelineEntry>, prev?: SteerScan): SteerScan {
  if (prev?.list === list) return prev;
  const low = prev ? list.changedSince(prev.list) : undefined;
  if (!prev || low === undefined) {
    const scan = carryOn({ list, firsts: ChunkList.empty(), prompted: new Map(), found: ChunkList.empty(), keys: new Set() }, list, 0);
    return { ...scan, keys: new Set([...scan.found].map((f) => f.key)) };
  }
  const turns = countBefore(prev.firsts, low);
  const firsts = prev.firsts.head(turns);
  const prompted = turns === prev.firsts.length ? prev.prompted : new Map([...firsts].map((f) => [f.turn, f.at]));
  const kept = countBefore(prev.found, low);
  const scan = carryOn({ ...prev, list, firsts, prompted, found: prev.found.head(kept) }, list, low);
  return sameTail(prev.found, scan.found, kept) ? { ...scan, keys: prev.keys } : { ...scan, keys: new Set([...scan.found].map((f) => f.key)) };
}

function carryOn(scan: SteerScan, list: ChunkList<TimelineEntry>, from: number): SteerScan {
  const firsts = scan.firsts.edit();
  const found = scan.found.edit();
  let prompted = scan.prompted;
  let own = false;
  for (let at = from; at < list.length; at += 1) {
    const e = list.get(at) as TimelineEntry;
    if (e.kind !== "item" || e.payload.type !== "user_message" || e.turn === null) continue;
    if (prompted.has(e.turn)) {
      found.push({ key: e.key, at });
      continue;
    }
    // A new turn copies the map once per scan (a turn's first message comes once).
    if (!own) {
      prompted = new Map(prompted);
      own = true;
    }
    (prompted as Map<string, number>).set(e.turn, at);
    firsts.push({ turn: e.turn, at });
  }
  return { ...scan, firsts: firsts.finish(), prompted, found: found.finish() };
}

/** The pinning candidates of a row list, as a scan that the next one carries on. */
export interface CandidateScan {
  rows: ChunkList<TranscriptRow>;
  steers: ReadonlySet<string>;
  found: ChunkList<Found>;
  /** The candidates (the same array while they do not change). */
  candidates: readonly PinCandidate[];
}

/** The candidates of `rows` (equal to `pinCandidates` of its rows). */
export function scanCandidates(rows: ChunkList<TranscriptRow>, steers: ReadonlySet<string>, prev?: CandidateScan): CandidateScan {
  if (prev?.rows === rows && prev.steers === steers) return prev;
  const low = prev && prev.steers === steers ? rows.changedSince(prev.rows) : undefined;
  const from = prev && low !== undefined ? low : 0;
  const kept = prev && low !== undefined ? countBefore(prev.found, low) : 0;
  const found = (prev && low !== undefined ? prev.found.head(kept) : ChunkList.empty<Found>()).edit();
  for (let at = from; at < rows.length; at += 1) {
    const r = rows.get(at) as TranscriptRow;
    if (isCandidate(r, steers)) found.push({ key: r.key, at });
  }
  const list = found.finish();
  if (prev && low !== undefined && sameTail(prev.found, list, kept)) return { rows, steers, found: list, candidates: prev.candidates };
  return { rows, steers, found: list, candidates: list.toArray() };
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

const pinScrollMin = 96;
const pinLine = 24;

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
