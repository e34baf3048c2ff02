// Which Markdown texts to draw ahead while the page is idle: the finished answers of the rows
// just outside the rendered range of the transcript, nearest first, so that a row scrolled in
// next finds its tree drawn already.
import { isObj } from "../../model/json";
import type { TranscriptRow } from "./rows";

/** How many rows beyond each end of the rendered range are drawn ahead while the page is idle. */
export const prewarmReach = 4;
/** How many rows beyond each end of the rendered range the worker parses ahead: a fast fling
 * crosses a few rows a frame. */
export const parseReach = 16;

function answerTexts(row: TranscriptRow | undefined): string[] {
  if (!row || row.kind !== "block" || row.block.kind !== "agent" || row.block.streaming) return [];
  return row.block.content.flatMap((p) => (isObj(p) && p.type === "text" && typeof p.text === "string" && p.text.trim() !== "" ? [p.text] : []));
}

/** The texts of the rows before `first` and after `last` (indexes into `rows`), alternating
 * outwards from the range. */
export function textsNear(rows: readonly TranscriptRow[], first: number, last: number, reach = prewarmReach): string[] {
  const out: string[] = [];
  for (let step = 1; step <= reach; step += 1) {
    out.push(...answerTexts(rows[first - step]), ...answerTexts(rows[last + step]));
  }
  return out;
}
