import { describe, expect, it } from "vitest";
import { parseDiff } from "react-diff-view";
import { withGitHeaders } from "./headers";

const hunk = "@@ -1 +1 @@\n-a\n+b\n";

describe("git header lines for plain unified diffs", () => {
  it.each([
    ["a modified file", `--- a/src/x.ts\n+++ b/src/x.ts\n${hunk}`, [["src/x.ts", "src/x.ts", "modify"]]],
    ["an added file", `--- /dev/null\n+++ b/new.md\n@@ -0,0 +1 @@\n+b\n`, [["/dev/null", "new.md", "add"]]],
    ["a deleted file", `--- a/old.md\n+++ /dev/null\n@@ -1 +0,0 @@\n-a\n`, [["old.md", "/dev/null", "delete"]]],
    ["paths without prefixes, dates after a tab", `--- x.c\t2024-01-01\n+++ x.c\t2024-01-02\n${hunk}`, [["x.c", "x.c", "modify"]]],
    ["two files", `--- a/one\n+++ b/one\n${hunk}--- a/two\n+++ b/two\n${hunk}`, [["one", "one", "modify"], ["two", "two", "modify"]]],
    ["a diff that has its headers", `diff --git a/k b/k\nindex 1..2 100644\n--- a/k\n+++ b/k\n${hunk}`, [["k", "k", "modify"]]],
  ])("%s keeps its paths", (_name, text, want) => {
    const files = parseDiff(withGitHeaders(text));
    expect(files.map((f) => [f.oldPath, f.newPath, f.type])).toEqual(want);
  });

  it("leaves a removed line that starts with two dashes alone", () => {
    const text = `--- a/x\n+++ b/x\n@@ -1,2 +1,1 @@\n--- a comment\n+++ not a header\n`;
    expect(withGitHeaders(text).split("\n").filter((l) => l.startsWith("diff --git"))).toHaveLength(1);
  });
});
