// A chat setting known from two sources: the live timeline (snapshots and events, null when the
// gateway says there is none) and the `session.get` record, read now and then. Neither source is
// always the newer one: an event that lifts a limit comes after the record that showed it, and a
// record read after a snapshot without a limit may carry one. The copy that changed last is the
// one shown; each source's value keeps its identity until that source sets it again.
import type { Json } from "../../model/json";

export interface Copies {
  /** The timeline's value: absent until the timeline has set it. */
  readonly live: Json | null | undefined;
  /** The record's value. */
  readonly got: Json | null;
  readonly newer: "live" | "got";
}

export function initialCopies(live: Json | null | undefined, got: Json | null): Copies {
  return { live, got, newer: live !== undefined ? "live" : "got" };
}

/** The copies after a render that saw these values; when both changed at once the timeline's
 * wins, its events being ordered. */
export function nextCopies(prev: Copies, live: Json | null | undefined, got: Json | null): Copies {
  if (live === prev.live && got === prev.got) return prev;
  const newer = live !== prev.live && live !== undefined ? "live" : got !== prev.got ? "got" : prev.newer;
  return { live, got, newer };
}

export function shownCopy(c: Copies): Json | null {
  return c.newer === "live" && c.live !== undefined ? c.live : c.got;
}
