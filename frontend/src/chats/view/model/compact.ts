// Compact transcripts: tool and command rows are left out. Activity rows go, and so do detail
// rows that need no attention (an unanswered approval, an error notice, a failed turn or an
// unknown or error item stay), with the elapsed-time rows that follow runs of work. The row the
// in-chat search found always stays.
import { attentionWorthy } from "../../model/blocks";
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
