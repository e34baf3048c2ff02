import { describe, expect, it } from "vitest";
import { draggedHeight } from "./drawer";

describe("terminal drawer drag", () => {
  it.each([
    { name: "grows as the pointer moves up", o: { startHeight: 280, startY: 500, y: 400, containerHeight: 900 }, want: 380 },
    { name: "shrinks as it moves down", o: { startHeight: 280, startY: 500, y: 600, containerHeight: 900 }, want: 180 },
    { name: "keeps 160 px above it", o: { startHeight: 280, startY: 500, y: 0, containerHeight: 900 }, want: 740 },
    { name: "a drawer already taller than that may keep its height", o: { startHeight: 800, startY: 500, y: 400, containerHeight: 900 }, want: 800 },
  ])("$name", ({ o, want }) => expect(draggedHeight(o)).toBe(want));
});
