import { describe, expect, it } from "vitest";
import { rowsFilling, tailRowLimit } from "./tail";

describe("rows drawn ahead of the list", () => {
  const rows = Array.from({ length: 100 }, (_, i) => i);
  it.each([
    { name: "rows of 100 px fill 600 px with nine (half again to spare)", heights: rows.map(() => 100), height: 600, want: 9 },
    { name: "without estimates, rows of 56 px", heights: undefined, height: 560, want: 15 },
    { name: "a tall last row fills it alone", heights: rows.map((_, i) => (i === 99 ? 2000 : 10)), height: 600, want: 1 },
    { name: "tiny rows stop at the limit", heights: rows.map(() => 1), height: 900, want: tailRowLimit },
  ])("$name", ({ heights, height, want }) => {
    const got = rowsFilling(rows, (r) => heights?.[r], height);
    expect(got).toHaveLength(want);
    expect(got.at(-1)).toBe(99);
  });

  it("a short chat is drawn whole", () => {
    const few = [1, 2, 3];
    expect(rowsFilling(few, () => 10, 900)).toBe(few);
  });
});
