// Choosing lines of a diff to comment on: a click picks one line on its side (removed lines are
// on the old side, the rest on the new), a Shift-click on the same file and side widens the pick
// to every line of that side between the two, and comments hang under their last line.
import { getChangeKey, type ChangeData } from "react-diff-view";

/** A parsed diff line: the diff parser's change. */
export type DiffLine = ChangeData;

export type Side = "old" | "new";

export interface LineSelection {
  path: string;
  side: Side;
  lineStart: number;
  lineEnd: number;
  /** The chosen lines, each after "-", "+" or a blank and a space. */
  excerpt: string;
  keys: string[];
  lastKey: string;
}

const sideOf = (l: DiffLine): Side => (l.type === "delete" ? "old" : "new");

/** The line's number on a side, or null when it has none there. */
function numberOn(l: DiffLine, side: Side): number | null {
  if (l.type === "normal") return side === "old" ? l.oldLineNumber : l.newLineNumber;
  if ((l.type === "delete") === (side === "old")) return l.lineNumber;
  return null;
}

const mark = (l: DiffLine) => (l.type === "insert" ? "+" : l.type === "delete" ? "-" : " ");

function select(path: string, side: Side, lines: DiffLine[]): LineSelection {
  const numbers = lines.map((l) => numberOn(l, side) ?? 0);
  const keys = lines.map(getChangeKey);
  return {
    path,
    side,
    lineStart: Math.min(...numbers),
    lineEnd: Math.max(...numbers),
    excerpt: lines.map((l) => `${mark(l)} ${l.content}`).join("\n"),
    keys,
    lastKey: keys[keys.length - 1] ?? "",
  };
}

/** The selection after a click on `line` of the file `path` (all of whose lines are `lines`). */
export function clickLine(prev: LineSelection | null, path: string, lines: readonly DiffLine[], line: DiffLine, shift: boolean): LineSelection {
  const side = sideOf(line);
  const at = numberOn(line, side) ?? 0;
  if (!shift || !prev || prev.path !== path || prev.side !== side) return select(path, side, [line]);
  const from = Math.min(prev.lineStart, at);
  const to = Math.max(prev.lineEnd, at);
  const inRange = lines.filter((l) => {
    if (l.type !== "normal" && sideOf(l) !== side) return false;
    const n = numberOn(l, side);
    return n !== null && n >= from && n <= to;
  });
  return select(path, side, inRange);
}

/** The key of the line a comment on `side` ending at `lineEnd` hangs under, if the file shows it. */
export function anchorKey(lines: readonly DiffLine[], side: Side, lineEnd: number): string | null {
  const hit = lines.find((l) => (l.type === "normal" || sideOf(l) === side) && numberOn(l, side) === lineEnd);
  return hit ? getChangeKey(hit) : null;
}
