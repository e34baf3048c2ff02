import { describe, expect, it } from "vitest";
import { commentPlace, DeliveryIds, isPending, OnceSet, pendingId, rangeLabel, reviewContent } from "./comments";
import { putBack, settled, withAdded, withoutComment } from "../../../gateway/api/reviewComments";

const c = (id: string) => ({ id });

describe("a review's comments while the gateway confirms them", () => {
  it("a pending comment is replaced by its confirmed copy, or dropped", () => {
    const p = pendingId("u1");
    expect(p).toBe("pending:u1");
    expect(isPending(c(p))).toBe(true);
    const list = withAdded([c("a")], c(p));
    expect(settled(list, p, c("b"))).toEqual([c("a"), c("b")]);
    expect(settled(list, p, null)).toEqual([c("a")]);
  });

  it.each([
    ["in the middle", ["a", "b", "c"], "b", ["a", "b", "c"]],
    ["first", ["a", "b"], "a", ["a", "b"]],
    ["last", ["a", "b"], "b", ["a", "b"]],
  ])("a comment deleted %s comes back at its place", (_n, ids, gone, want) => {
    const { list, at } = withoutComment(ids.map(c), gone);
    expect(putBack(list, c(gone), at).map((x) => x.id)).toEqual(want);
  });

  it("a comment put back after the list got shorter goes last, and never twice", () => {
    expect(putBack([c("a")], c("z"), 5).map((x) => x.id)).toEqual(["a", "z"]);
    expect(putBack([c("a"), c("z")], c("z"), 0).map((x) => x.id)).toEqual(["a", "z"]);
  });

  it("one delivery id per review until a send of it succeeds", () => {
    let n = 0;
    const ids = new DeliveryIds(() => `d${++n}`);
    const same = reviewContent(["a", "b"]);
    expect([ids.take("k", same), ids.take("k", same), ids.take("other", same)]).toEqual(["d1", "d1", "d2"]);
    ids.delivered("k");
    expect(ids.take("k", same)).toBe("d3");
  });

  it.each([
    ["a comment added", reviewContent(["a", "b", "c"]), "d2"],
    ["a comment deleted", reviewContent(["a"]), "d2"],
    ["no comment changed (a new reviewed mark alone keeps the id)", reviewContent(["a", "b"]), "d1"],
  ])("a retry after %s is sent under id %s", (_n, content, want) => {
    let n = 0;
    const ids = new DeliveryIds(() => `d${++n}`);
    ids.take("k", reviewContent(["a", "b"]));
    expect(ids.take("k", content)).toBe(want);
  });

  it("a mark is sent once", () => {
    const once = new OnceSet();
    expect([once.first("a"), once.first("a"), once.first("b")]).toEqual([true, false, true]);
  });

  it.each([
    [{ path: null, line_start: 0, line_end: 0 }, "overall"],
    [{ path: "a", line_start: 4, line_end: 4 }, "Line 4"],
    [{ path: "a", line_start: 4, line_end: 9 }, "Lines 4–9"],
  ])("a comment on %j reads %s", (x, want) => expect(commentPlace(x)).toBe(want));

  it.each([
    [null, 0, 0, "overall"], ["a.ts", 3, 3, "a.ts:3"], ["a.ts", 3, 7, "a.ts:3-7"],
  ] as const)("the label of %s %i-%i is %s", (path, s, e, want) => {
    expect(rangeLabel(path, s, e)).toBe(want);
  });
});
