import { describe, expect, it } from "vitest";
import type { TimelineEntry } from "../../model/timeline";
import { pinCandidates, pinnedRequest, steerKeys, type PinView } from "./pinned";
import type { TranscriptRow } from "./rows";

const user = (key: string): TranscriptRow => ({ kind: "block", key, block: { kind: "user", key, content: [] } });
const answer = (key: string): TranscriptRow => ({ kind: "block", key, block: { kind: "agent", key, content: [], streaming: false } });
const said = (key: string, turn: string | null, type = "user_message"): TimelineEntry => ({
  kind: "item", key, itemId: key, turn, payload: { type }, streaming: false,
});

describe("the pinned request", () => {
  it("takes a turn's first user message, not the ones sent into it while it ran", () => {
    const steers = steerKeys([said("u1", "t1"), said("a1", "t1", "agent_message"), said("u2", "t1"), said("u3", "t2"), said("u4", null), said("u5", null)]);
    expect([...steers]).toEqual(["u2"]);
    const rows = [user("u1"), answer("a1"), user("u2"), user("u3"), user("u4")];
    expect(pinCandidates(rows, steers)).toEqual([{ at: 0, key: "u1" }, { at: 3, key: "u3" }, { at: 4, key: "u4" }]);
  });

  // Candidates at rows 2, 5 and 9; the list's top edge at 100, so the line is at 124.
  const candidates = [{ at: 2, key: "a" }, { at: 5, key: "b" }, { at: 9, key: "c" }];
  const view = (scrollTop: number, firstDrawn: number, boxes: Record<string, [number, number]>): PinView => ({
    scrollTop, listTop: 100, firstDrawn, rowBox: (k) => (boxes[k] ? { top: boxes[k][0], bottom: boxes[k][1] } : null),
  });
  it.each([
    ["near the top of the list", view(95, 6, {}), null],
    ["every candidate drawn rows above", view(5000, 10, {}), "c"],
    ["one above the drawn rows, the next drawn below the line", view(400, 4, { b: [300, 360] }), "a"],
    ["a drawn candidate that ends above the line", view(400, 4, { b: [40, 124], c: [500, 540] }), "b"],
    ["a drawn candidate straddling the line", view(400, 4, { b: [90, 140] }), null],
    ["a drawn candidate starting on the line", view(400, 4, { b: [124, 180] }), "a"],
    ["nothing above, the first drawn below", view(400, 0, { a: [300, 360] }), null],
  ] as const)("%s", (_name, v, want) => {
    expect(pinnedRequest(candidates, v)).toBe(want);
  });
});
