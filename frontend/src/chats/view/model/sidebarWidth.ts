// The sidebar's width while its edge is dragged or stepped with the arrow keys: it grows only
// while the content beside it keeps its room (never beyond where a drag started when that room
// is already gone); the layout store clamps it to its own bounds.

/** What the content next to the sidebar keeps when the sidebar is widened. */
const contentRoom = 360;
/** One arrow key press. */
const widthStep = 16;

export function grownWidth(o: { startWidth: number; wanted: number; windowWidth: number }): number {
  const cap = Math.max(o.startWidth, o.windowWidth - contentRoom);
  return Math.min(o.wanted, cap);
}

/** The width after an arrow key: Right widens, Left narrows; other keys leave it (null). */
export function steppedWidth(key: string, width: number, windowWidth: number): number | null {
  if (key === "ArrowRight") return grownWidth({ startWidth: width, wanted: width + widthStep, windowWidth });
  if (key === "ArrowLeft") return width - widthStep;
  return null;
}
