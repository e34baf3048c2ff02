// The end of a transcript drawn before its list has placed its rows: a chat opened again shows
// its kept rows in its first frame, where the list takes a few frames to measure its viewport,
// scroll to its end and draw.

/** At most this many rows are drawn ahead of the list, whatever their estimates say. */
export const tailRowLimit = 40;

/**
 * The last rows whose estimated heights fill `height` px, with half as much again to spare for
 * rows drawn taller than estimated (all of them when they do not fill it).
 */
export function rowsFilling<T>(rows: readonly T[], heightOf: (row: T) => number | undefined, height: number, fallback = 56): readonly T[] {
  const want = height * 1.5;
  let from = rows.length;
  let sum = 0;
  while (from > 0 && sum < want && rows.length - from < tailRowLimit) {
    from -= 1;
    sum += heightOf(rows[from] as T) ?? fallback;
  }
  return from === 0 ? rows : rows.slice(from);
}
