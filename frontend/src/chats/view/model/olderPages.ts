// When the transcript reads its next older page and when it puts a page that arrived in front:
// well ahead of the top, and only while the list is still, so rows put in front do not move
// what a moving finger or a running fling is on.

/** Older items are read while the list is this many viewport heights from its top, or closer. */
const olderReachViewports = 12;
/** A page that arrived goes in front once the list has been still this long. */
const olderQuietMs = 150;
/** A failed read is tried again after this long (past the sync's own pause after a failure). */
export const olderRetryAfterMs = 2100;

type OlderStep = { kind: "none" } | { kind: "fetch" } | { kind: "apply" } | { kind: "wait"; ms: number };

export function olderStep(s: {
  /** The older page's state in the transcript sync: idle, loading, ready or failed. */
  older: string;
  olderLeft: boolean;
  scrollTop: number;
  viewport: number;
  touching: boolean;
  /** Time since the last scroll or touch. */
  sinceMovedMs: number;
}): OlderStep {
  if (!s.olderLeft || s.scrollTop > olderReachViewports * s.viewport) return { kind: "none" };
  if (s.older === "idle" || s.older === "failed") return { kind: "fetch" };
  if (s.older !== "ready") return { kind: "none" };
  if (!s.touching && s.sinceMovedMs >= olderQuietMs) return { kind: "apply" };
  return { kind: "wait", ms: Math.max(16, olderQuietMs - s.sinceMovedMs) };
}
