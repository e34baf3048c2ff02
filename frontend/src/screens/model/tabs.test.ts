import { describe, expect, it } from "vitest";
import { tabRowFades, tabScrollTarget } from "./options";

describe("the Options tab row", () => {
  it("scrolls the selected tab into view with 28 px to spare, as far as the row goes", () => {
    const row = { scrollLeft: 100, width: 300, scrollWidth: 800 };
    const cases: Array<[string, { left: number; width: number }, typeof row, number | null]> = [
      ["in view with room", { left: 200, width: 80 }, row, null],
      ["cut at the left", { left: 110, width: 80 }, row, 82],
      ["cut at the right", { left: 350, width: 80 }, row, 158],
      ["the first tab", { left: 16, width: 80 }, row, 0],
      ["the last tab", { left: 720, width: 80 }, row, 500],
      ["a row that does not scroll", { left: 16, width: 80 }, { scrollLeft: 0, width: 800, scrollWidth: 800 }, null],
    ];
    for (const [name, tab, r, to] of cases) expect(tabScrollTarget(tab, r), name).toBe(to);
  });

  it("fades only the sides that can still scroll", () => {
    expect(tabRowFades({ scrollLeft: 0, width: 300, scrollWidth: 800 })).toEqual({ start: false, end: true });
    expect(tabRowFades({ scrollLeft: 250, width: 300, scrollWidth: 800 })).toEqual({ start: true, end: true });
    expect(tabRowFades({ scrollLeft: 500, width: 300, scrollWidth: 800 })).toEqual({ start: true, end: false });
    expect(tabRowFades({ scrollLeft: 0, width: 800, scrollWidth: 800 })).toEqual({ start: false, end: false });
  });
});
