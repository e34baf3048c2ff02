import { describe, expect, it } from "vitest";
import { arrowStep, stepIndex } from "./listKeys";

describe("arrow keys over a list", () => {
  it("moves by Down and Up only", () => {
    expect([arrowStep("ArrowDown"), arrowStep("ArrowUp"), arrowStep("Enter"), arrowStep("ArrowLeft")]).toEqual([1, -1, null, null]);
  });

  it("lands on the next row, wrapping or stopping at the ends", () => {
    const cases: Array<[string, number, number, 1 | -1, boolean, number]> = [
      ["down from none", 3, -1, 1, false, 0],
      ["up from none", 3, -1, -1, false, 2],
      ["down in the middle", 3, 1, 1, false, 2],
      ["down from the last wraps", 3, 2, 1, false, 0],
      ["up from the first wraps", 3, 0, -1, false, 2],
      ["down from the last stops", 3, 2, 1, true, 2],
      ["up from the first stops", 3, 0, -1, true, 0],
      ["up from none, stopping, starts at the first", 3, -1, -1, true, 0],
      ["a row gone from a shorter list", 2, 5, 1, false, 0],
      ["an empty list", 0, -1, 1, false, -1],
    ];
    for (const [name, count, at, step, stop, want] of cases) expect(stepIndex(count, at, step, stop), name).toBe(want);
  });
});
