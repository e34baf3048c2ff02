import { describe, expect, it } from "vitest";
import { grownWidth, steppedWidth } from "./sidebarWidth";

describe("sidebar width", () => {
  it.each([
    // start, wanted, window → width
    [248, 300, 1100, 300],
    [248, 900, 1100, 740],
    [248, 200, 1100, 200],
    // The content already has less than its room: the drag may narrow, not widen.
    [400, 450, 600, 400],
    [400, 300, 600, 300],
  ])("from %i wanting %i in a %i px window gives %i", (startWidth, wanted, windowWidth, width) =>
    expect(grownWidth({ startWidth, wanted, windowWidth })).toBe(width),
  );

  it("arrow keys step by 16 px, widening only while the content keeps its room", () => {
    expect(steppedWidth("ArrowRight", 248, 1100)).toBe(264);
    expect(steppedWidth("ArrowLeft", 248, 1100)).toBe(232);
    expect(steppedWidth("ArrowRight", 380, 740)).toBe(380);
    expect(steppedWidth("ArrowUp", 248, 1100)).toBeNull();
  });
});
