import { describe, expect, it } from "vitest";
import { diffLineCounts } from "../../../chats/model/diffCounts";
import { firstFolded, foldText, indentColumns, placeholderHeight, plainTone } from "./caps";

describe("diff caps", () => {
  it.each([
    { name: "one huge file is always shown", counts: [100_000], out: 1 },
    { name: "five files of 1000 lines fold the fifth", counts: [1000, 1000, 1000, 1000, 1000], out: 4 },
    { name: "small files all shown", counts: [10, 20, 30], out: 3 },
    { name: "a file just under the total is followed by one more", counts: [800, 800, 800, 599, 10, 10], out: 5 },
    { name: "exactly the total folds the next", counts: [800, 800, 800, 600, 1], out: 4 },
    { name: "no files", counts: [], out: 0 },
  ])("$name", ({ counts, out }) => expect(firstFolded(counts)).toBe(out));

  it("placeholder height counts diff lines but not file headers", () => {
    const text = "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n";
    expect(placeholderHeight(text)).toBe(4 * 20 + 2);
  });

  it.each([["x", 0], ["  x", 2], ["\tx", 4], [" \tx", 4], ["\t\t\t\t\tx", 16], [" ".repeat(30), 16]])("indent of %j is %d", (s, n) =>
    expect(indentColumns(s)).toBe(n),
  );

  it.each([["+++ b", "meta"], ["--- a", "meta"], ["@@ -1 +1 @@", "hunk"], ["+x", "add"], ["-x", "del"], [" x", "plain"]] as const)(
    "tone of %j",
    (line, tone) => expect(plainTone(line)).toBe(tone),
  );

  it("texts and counts", () => {
    expect(foldText(1, 1)).toBe("1 more file · 1 line");
    expect(foldText(3, 1234)).toBe("3 more files · 1234 lines");
    expect(diffLineCounts("--- a\n+++ b\n+x\n+y\n-z\n ctx")).toEqual({ added: 2, removed: 1 });
  });
});
