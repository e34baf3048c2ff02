// Runs work once the next frame has been laid out and drawn: a task posted from that frame's
// animation callback runs after its rendering, when reading element boxes lays nothing out.
// Read inside the animation callback, they would force a layout of what the frame's scroll
// handlers had just changed, on top of the frame's own.

/** Calls `work` after the next frame; the returned function cancels it. */
export function afterNextFrame(work: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(work, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    if (timer !== undefined) clearTimeout(timer);
  };
}
