import { describe, expect, it } from "vitest";
import { initialCopies, nextCopies, shownCopy } from "./newerCopy";

const limitA = { resets_at_ms: 1000 };
const limitB = { resets_at_ms: 2000 };
type Step = ["live" | "got", Record<string, unknown> | null | undefined];

// Each case: what each source held at first, then the values each source set, in arrival order.
describe("the shown copy of a chat setting", () => {
  it.each<[string, { live: Record<string, unknown> | null | undefined; got: Record<string, unknown> | null }, Step[], unknown]>([
    ["the record alone before the timeline has one", { live: undefined, got: limitA }, [], limitA],
    ["a live event lifting the limit after the record showed it", { live: undefined, got: limitA }, [["live", null]], null],
    ["a record read after a live lift, with a limit again", { live: undefined, got: null }, [["got", limitA], ["live", null], ["got", limitB]], limitB],
    ["a record read after a snapshot without a limit", { live: null, got: null }, [["got", limitA]], limitA],
    ["a snapshot without a limit after the record", { live: undefined, got: limitA }, [["live", null]], null],
    ["a live limit after the record had none", { live: undefined, got: null }, [["live", limitA]], limitA],
    ["a record without a limit after a live one", { live: undefined, got: limitA }, [["live", limitB], ["got", null]], null],
    ["the timeline's own value when both come at once", { live: limitA, got: limitB }, [], limitA],
  ])("%s", (_name, start, steps, shown) => {
    let c = initialCopies(start.live, start.got);
    for (const [source, value] of steps) {
      c = source === "live" ? nextCopies(c, value, c.got) : nextCopies(c, c.live, value ?? null);
    }
    expect(shownCopy(c)).toEqual(shown);
  });

});
