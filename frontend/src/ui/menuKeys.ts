// The keys of an open menu: arrows move through its items (round at the ends), Home and End go
// to the first and the last, and typed letters go to the next item whose label starts with
// them (letters typed close together make one prefix).
import { arrowStep, stepIndex } from "./listKeys";

/** Letters typed within this of each other make one prefix. */
export const typeAheadMs = 500;

/** The item a key lands on among `labels` from `at` (-1 while none has the focus), or null when
 * the key is not the menu's. `typed` is the prefix typed so far, this key's letter included. */
export function menuKeyTarget(labels: readonly string[], at: number, key: string, typed: string): number | null {
  if (labels.length === 0) return null;
  const step = arrowStep(key);
  if (step !== null) return stepIndex(labels.length, at, step);
  if (key === "Home") return 0;
  if (key === "End") return labels.length - 1;
  if (!isLetterKey(key) || typed === "") return null;
  // Letters that make no item's start begin a new prefix with the last one.
  return startingWith(labels, at, typed) ?? (typed.length > 1 ? startingWith(labels, at, key) : null);
}

function startingWith(labels: readonly string[], at: number, typed: string): number | null {
  const prefix = typed.toLocaleLowerCase();
  // A new prefix looks from the item after the focused one, so that one letter typed again
  // walks through the items it starts; a longer prefix may stay on the focused item.
  const from = [...typed].length === 1 ? at + 1 : Math.max(at, 0);
  for (let i = 0; i < labels.length; i++) {
    const n = (from + i) % labels.length;
    if ((labels[n] ?? "").trim().toLocaleLowerCase().startsWith(prefix)) return n;
  }
  return null;
}

/** The prefix kept after `key` typed `typed` and landed (or not) on `to` among `labels`. */
export function keptPrefix(labels: readonly string[], to: number | null, typed: string, key: string): string {
  if (to === null) return "";
  return (labels[to] ?? "").trim().toLocaleLowerCase().startsWith(typed.toLocaleLowerCase()) ? typed : key;
}

/** A key that types one character (not a chord, not a named key). */
export function isLetterKey(key: string): boolean {
  return [...key].length === 1 && key !== " ";
}

/** The prefix typed with `key` at `now`, after `last` typed at `lastAt`. */
export function typedPrefix(last: string, lastAt: number, key: string, now: number): string {
  const fresh = now - lastAt > typeAheadMs;
  return (fresh ? "" : last) + key;
}
