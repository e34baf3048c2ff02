// How much of a diff is drawn at once: long files are capped, and after a running total of
// lines the remaining files are folded behind one button.

export const fileLineCap = 800;
const foldTotal = 3000;
export const plainLineCap = 800;
export const highlightMaxChanged = 5000;

/** The index of the first file to fold (the length when none is folded). */
export function firstFolded(changedCounts: number[]): number {
  let total = 0;
  for (let i = 0; i < changedCounts.length; i += 1) {
    if (i > 0 && total >= foldTotal) return i;
    total += Math.min(fileLineCap, changedCounts[i] ?? 0);
  }
  return changedCounts.length;
}

/** Height of the placeholder shown while the viewer loads: 20 px per diff line plus 2. */
export function placeholderHeight(unified: string): number {
  let n = 0;
  for (const line of unified.split("\n")) {
    if (line.startsWith("+++ ") || line.startsWith("--- ")) continue;
    const c = line[0];
    if (c === " " || c === "+" || c === "-" || c === "@") n += 1;
  }
  return n * 20 + 2;
}

/** Leading columns of a line's content (a tab runs to the next multiple of 4), at most 16. */
export function indentColumns(content: string): number {
  let col = 0;
  for (const ch of content) {
    if (ch === " ") col += 1;
    else if (ch === "\t") col = (Math.floor(col / 4) + 1) * 4;
    else break;
    if (col >= 16) return 16;
  }
  return col;
}

type PlainTone = "meta" | "hunk" | "add" | "del" | "plain";

/** The tone of a line of a diff that did not parse. */
export function plainTone(line: string): PlainTone {
  if (line.startsWith("+++") || line.startsWith("---")) return "meta";
  if (line.startsWith("@@")) return "hunk";
  if (line.startsWith("+")) return "add";
  if (line.startsWith("-")) return "del";
  return "plain";
}

export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** The fold button's text: "2 more files · 1234 lines". */
export function foldText(files: number, lines: number): string {
  return `${plural(files, "more file")} · ${plural(lines, "line")}`;
}
