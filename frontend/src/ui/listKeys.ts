// Arrow keys over a list of rows (a combobox's options, a palette's results): which way a key
// moves, and the row it lands on.

/** Down moves on, Up moves back; any other key does not move. */
export const arrowStep = (key: string): 1 | -1 | null => (key === "ArrowDown" ? 1 : key === "ArrowUp" ? -1 : null);

/**
 * The row a step lands on among `count` rows from `at` (-1 while none is active). Wrapping, past
 * the ends it goes round and Up from none goes to the last row; with `stop` it stays at the
 * first or last row and starts from the first. -1 for an empty list.
 */
export function stepIndex(count: number, at: number, step: 1 | -1, stop = false): number {
  if (count <= 0) return -1;
  if (at < 0 || at >= count) return step === 1 || stop ? 0 : count - 1;
  const next = at + step;
  if (stop) return Math.min(count - 1, Math.max(0, next));
  return (next + count) % count;
}
