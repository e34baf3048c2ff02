// Compact transcripts: tool and command rows are left out. Activity rows go, and so do detail
// rows that need no attention (an unanswered approval, an error notice, a failed turn or an
// unknown or error item stay), with the elapsed-time rows that follow runs of work. The row the
// in-chat search found always stays.
import { attentionWorthy } from "../../model/blocks";
import { ChunkList } from "../../model/chunkList";
import type { TranscriptRow } from "./rows";

function shownCompact(row: TranscriptRow, searchKey: string | null): boolean {
  if (row.key === searchKey) return true;
  if (row.kind === "elapsed") return false;
  if (row.kind !== "block") return true;
  const b = row.block;
  if (b.kind === "activity") return false;
  return b.kind !== "detail" || attentionWorthy(b.entry);
}

/** The rows a compact transcript shows, in order. */
export function compactRows(rows: readonly TranscriptRow[], searchKey: string | null): TranscriptRow[] {
  return rows.filter((r) => shownCompact(r, searchKey));
}

/** A compact view of a row list, kept so that the next one redoes only the changed end. */
export interface CompactView {
  source: ChunkList<TranscriptRow>;
  searchKey: string | null;
  /** The rows shown. */
  shown: ChunkList<TranscriptRow>;
  /** Per source row: how many rows are shown before it. */
  before: ChunkList<number>;
}

/** The compact rows of `source`; with the previous view, only the rows changed since it are looked at. */
export function compactView(source: ChunkList<TranscriptRow>, searchKey: string | null, prev?: CompactView): CompactView {
  if (prev && prev.source === source && prev.searchKey === searchKey) return prev;
  const low = prev && prev.searchKey === searchKey ? source.changedSince(prev.source) : undefined;
  const from = prev && low !== undefined ? low : 0;
  const shown = (prev && low !== undefined ? prev.shown.head(prev.before.get(low) ?? prev.shown.length) : ChunkList.empty<TranscriptRow>()).edit();
  const before = (prev && low !== undefined ? prev.before.head(low) : ChunkList.empty<number>()).edit();
  for (let i = from; i < source.length; i += 1) {
    const row = source.get(i) as TranscriptRow;
    before.push(shown.length);
    if (shownCompact(row, searchKey)) shown.push(row);
  }
  return { source, searchKey, shown: shown.finish(), before: before.finish() };
}

