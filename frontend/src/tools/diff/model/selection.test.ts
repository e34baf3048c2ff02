import { describe, expect, it } from "vitest";
import { anchorKey, clickLine, rangeLabel, type DiffLine, type LineSelection } from "./selection";

// -1 old, +1 new, then two unchanged lines, a removed line and an added one.
const lines: DiffLine[] = [
  { type: "delete", lineNumber: 1, content: "old a" },
  { type: "insert", lineNumber: 1, content: "new a" },
  { type: "normal", oldLineNumber: 2, newLineNumber: 2, content: "b" },
  { type: "normal", oldLineNumber: 3, newLineNumber: 3, content: "c" },
  { type: "delete", lineNumber: 4, content: "old d" },
  { type: "insert", lineNumber: 4, content: "new d" },
];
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

  it.each([
    [null, 0, 0, "overall"], ["a.ts", 3, 3, "a.ts:3"], ["a.ts", 3, 7, "a.ts:3-7"],
  ] as const)("the label of %s %i-%i is %s", (path, s, e, want) => {
    expect(rangeLabel(path, s, e)).toBe(want);
  });
});
