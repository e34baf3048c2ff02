import { describe, expect, it } from "vitest";
import { parseDiff } from "react-diff-view";
import { anchorKey, clickLine, type DiffLine, type LineSelection } from "./selection";

// -1 old, +1 new, then two unchanged lines, a removed line and an added one, as the diff
// parser reads them: the keys are the ones the drawn diff gives its lines.
const lines: DiffLine[] = parseDiff("--- a/f.ts\n+++ b/f.ts\n@@ -1,4 +1,4 @@\n-old a\n+new a\n b\n c\n-old d\n+new d\n")[0]?.hunks[0]?.changes ?? [];
const at = (i: number) => lines[i] as DiffLine;

describe("choosing diff lines to comment on", () => {
  const cases: Array<[string, LineSelection | null, number, boolean, Partial<LineSelection>]> = [
    ["a removed line is on the old side", null, 0, false, { side: "old", lineStart: 1, lineEnd: 1, excerpt: "- old a", keys: ["D1"], lastKey: "D1" }],
    ["an added line is on the new side", null, 1, false, { side: "new", lineStart: 1, lineEnd: 1, excerpt: "+ new a", keys: ["I1"] }],
    ["an unchanged line is on the new side", null, 2, false, { side: "new", lineStart: 2, lineEnd: 2, excerpt: "  b", keys: ["N2"] }],
  ];
  it.each(cases)("%s", (_n, prev, i, shift, want) => {
    expect(clickLine(prev, "f.ts", lines, at(i), shift)).toMatchObject(want);
  });

  it("a Shift-click on the same side takes every line of that side in between, lowest to highest", () => {
    const first = clickLine(null, "f.ts", lines, at(5), false);
    const wide = clickLine(first, "f.ts", lines, at(1), true);
    expect(wide).toMatchObject({ side: "new", lineStart: 1, lineEnd: 4, keys: ["I1", "N2", "N3", "I4"], lastKey: "I4", excerpt: "+ new a\n  b\n  c\n+ new d" });
    const old = clickLine(clickLine(null, "f.ts", lines, at(0), false), "f.ts", lines, at(4), true);
    expect(old).toMatchObject({ side: "old", lineStart: 1, lineEnd: 4, keys: ["D1", "N2", "N3", "D4"] });
  });

  it("a Shift-click on the other side, or in another file, starts a new selection", () => {
    const first = clickLine(null, "f.ts", lines, at(1), false);
    expect(clickLine(first, "f.ts", lines, at(4), true)).toMatchObject({ side: "old", lineStart: 4, lineEnd: 4, keys: ["D4"] });
    expect(clickLine(first, "g.ts", lines, at(5), true)).toMatchObject({ path: "g.ts", lineStart: 4, lineEnd: 4, keys: ["I4"] });
    expect(clickLine(first, "f.ts", lines, at(5), false)).toMatchObject({ lineStart: 4, keys: ["I4"] });
  });

  it.each([
    ["old", 1, "D1"], ["new", 1, "I1"], ["old", 3, "N3"], ["new", 3, "N3"], ["new", 9, null], ["old", 4, "D4"],
  ] as const)("a comment on the %s side ending at %i hangs under %s", (side, end, key) => {
    expect(anchorKey(lines, side, end)).toBe(key);
  });
});
