import { describe, expect, it } from "vitest";
import { fuzzyMatch, parseQuery, rank, splitPositions, toggleFilter } from "./search";

describe("search query", () => {
  it.each([
    ["status:unread fix", { filters: ["unread"], text: "fix" }],
    ["UNREAD", { filters: ["unread"], text: "" }],
    ["running fix running", { filters: ["running"], text: "fix" }],
    ["Status:Attention  a   b ", { filters: ["attention"], text: "a b" }],
    ["status:other", { filters: [], text: "status:other" }],
    ["unread running", { filters: ["unread", "running"], text: "" }],
  ])("%j", (q, out) => expect(parseQuery(q)).toEqual(out));

  it("pressing a chip twice returns the query to its text part", () => {
    const once = toggleFilter("fix login", "attention");
    expect(once).toBe("fix login status:attention");
    expect(toggleFilter(once, "attention")).toBe("fix login");
    expect(toggleFilter("attention fix status:ATTENTION", "attention")).toBe("fix");
  });
});

describe("fuzzy matching", () => {
  it.each([
    ["fix", "Fix login", [0, 1, 2]],
    ["lgn", "Fix login", [4, 6, 8]],
    ["cafe", "Café menu", [0, 1, 2, 3]],
    ["FL", "fixLogin", [0, 3]],
    // Hangul decomposes when folded and "İ" lower-cases to two: positions stay the text's.
    ["ab", "한İab", [2, 3]],
  ])("%s in %s", (q, text, positions) => expect(fuzzyMatch(q, text)?.positions).toEqual(positions));

  it("no match", () => expect(fuzzyMatch("zz", "Fix login")).toBeNull());

  // A title may be megabytes long: only its first 1,000 characters are searched.
  it.each([
    ["a match within the first 1,000 characters", `Fix login ${"x".repeat(2_000_000)}`, "fixl", [0, 1, 2, 4]],
    ["a match that ends at the 1,000th character", `${"x".repeat(996)}deep${"x".repeat(100)}`, "deep", [996, 997, 998, 999]],
    ["a match past them", `${"x".repeat(997)}deep${"x".repeat(100)}`, "deep", undefined],
  ])("%s", (_name, text, q, positions) => expect(fuzzyMatch(q, text)?.positions).toEqual(positions));

  it("contiguous and word-start matches rank first", () => {
    const items = ["a fxix", "fix it", "prefix", "f i x"];
    const out = rank(items, "fix", (s) => s, () => 0, 20).map((r) => r.item);
    expect(out[0]).toBe("fix it");
    expect(out.indexOf("prefix")).toBeLessThan(out.indexOf("a fxix"));
  });

  it("ties go to more recent activity, then an earlier start, then shorter text", () => {
    const items = [{ t: "fix", a: 1 }, { t: "fix", a: 5 }];
    expect(rank(items, "fix", (i) => i.t, (i) => i.a, 20)[0]?.item.a).toBe(5);
    expect(rank(["fix long", "fix"], "fix", (s) => s, () => 0, 20)[0]?.item).toBe("fix");
  });

  it("splits positions between title and project", () => {
    expect(splitPositions([0, 2, 6, 8], 5)).toEqual({ title: [0, 2], project: [0, 2] });
  });
});
