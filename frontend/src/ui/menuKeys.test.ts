import { describe, expect, it } from "vitest";
import { keptPrefix, menuKeyTarget, typeAheadMs, typedPrefix } from "./menuKeys";

describe("the keys of an open menu", () => {
  const labels = ["Rename", "Pin", "Fork", "Archive", "Delete", "Find in chat"];
  it.each<[string, number, string, string, number | null]>([
    ["Down from none goes to the first", -1, "ArrowDown", "", 0],
    ["Up from none goes to the last", -1, "ArrowUp", "", 5],
    ["Down from the last goes round", 5, "ArrowDown", "", 0],
    ["Home", 3, "Home", "", 0],
    ["End", 1, "End", "", 5],
    ["a letter goes to the next item it starts", -1, "f", "f", 2],
    ["the same letter again walks on", 2, "f", "f", 5],
    ["and comes round", 5, "f", "f", 2],
    ["case does not matter", 0, "D", "D", 4],
    ["a longer prefix may stay on the focused item", 5, "i", "fi", 5],
    ["a prefix nothing starts with goes nowhere", 0, "x", "x", null],
    ["letters that make no item's start begin again with the last one", 0, "a", "pa", 3],
    ["another key is not the menu's", 0, "Enter", "", null],
    ["nor a chord's name", 0, "Shift", "", null],
  ])("%s", (_n, at, key, typed, want) => expect(menuKeyTarget(labels, at, key, typed)).toBe(want));

  it("has nothing to move to in an empty menu", () => {
    expect(menuKeyTarget([], -1, "ArrowDown", "")).toBe(null);
  });

  it("joins letters typed close together into one prefix", () => {
    expect(typedPrefix("f", 1000, "i", 1000 + typeAheadMs)).toBe("fi");
    expect(typedPrefix("f", 1000, "i", 1001 + typeAheadMs)).toBe("i");
  });

  it("keeps the prefix that landed, or the letter that began again", () => {
    expect(keptPrefix(labels, 5, "fi", "i")).toBe("fi");
    expect(keptPrefix(labels, 3, "pa", "a")).toBe("a");
    expect(keptPrefix(labels, null, "x", "x")).toBe("");
  });
});
