import { describe, expect, it } from "vitest";
import { fileHits, fileMatch, fileRowsShown } from "./fileSearch";

const many = (n: number) => Array.from({ length: n }, (_, i) => ({ path: `src/f${i}.ts` }));

describe("workspace file search answers", () => {
  it.each([
    { name: "names and folders", a: { files: [{ path: "src/a.ts" }, { path: "b.md", name: "B" }], workspace_path: "/w" }, paths: ["src/a.ts", "b.md"], names: ["a.ts", "B"], truncated: false },
    { name: "entries without a path are skipped", a: { files: [null, 3, { path: 7 }, { path: "" }, { path: "ok" }] }, paths: ["ok"], names: ["ok"], truncated: false },
    { name: "the gateway says it cut the list", a: { files: many(3), truncated: true }, paths: many(3).map((f) => f.path), names: ["f0.ts", "f1.ts", "f2.ts"], truncated: true },
    { name: "not an answer", a: "files", paths: [], names: [], truncated: false },
    { name: "a list that is not one", a: { files: { __proto__: [] } }, paths: [], names: [], truncated: false },
  ])("$name", ({ a, paths, names, truncated }) => {
    const r = fileHits(a, "/chat");
    expect([r.hits.map((h) => h.path), r.hits.map((h) => h.name), r.truncated]).toEqual([paths, names, truncated]);
  });

  it.each([
    { n: fileRowsShown, truncated: false },
    { n: fileRowsShown + 1, truncated: true },
    { n: 100_000, truncated: true },
  ])("an answer of $n files shows at most a screenful", ({ n, truncated }) => {
    const r = fileHits({ files: many(n) }, "/chat");
    expect([r.hits.length, r.truncated]).toEqual([Math.min(n, fileRowsShown), truncated]);
  });

  it("each file keeps the workspace it belongs to", () => {
    const r = fileHits({ files: [{ path: "a", workspace_path: "/other" }, { path: "b" }], workspace_path: "/answer" }, "/chat");
    expect(r.hits.map((h) => h.workspace_path)).toEqual(["/other", "/answer"]);
    expect(fileHits({ files: [{ path: "a" }] }, "/chat").hits[0]?.workspace_path).toBe("/chat");
  });

  it.each([
    { name: "letters of the name", path: "src/login.ts", q: "lgn", nameAt: [0, 2, 4], folderAt: [] },
    { name: "the name is tried first", path: "src/srcmap.ts", q: "src", nameAt: [0, 1, 2], folderAt: [] },
    { name: "else the whole path, at its best match", path: "src/chat/view.ts", q: "chview", nameAt: [0, 1, 2, 3], folderAt: [4, 5] },
    { name: "accents are ignored", path: "menu/café.md", q: "cafe", nameAt: [0, 1, 2, 3], folderAt: [] },
    { name: "a letter whose lower case is longer does not shift the later ones", path: "docs/İstanbul-notes.md", q: "notes", nameAt: [9, 10, 11, 12, 13], folderAt: [] },
    { name: "a slash in the query matches the path's", path: "src/a.ts", q: "c/a", nameAt: [0], folderAt: [2] },
    { name: "case is ignored", path: "docs/README.md", q: "rdm", nameAt: [0, 3, 4], folderAt: [] },
    { name: "no match", path: "src/a.ts", q: "zz", nameAt: [], folderAt: [] },
    { name: "nothing typed", path: "src/a.ts", q: "", nameAt: [], folderAt: [] },
  ])("matched letters: $name", ({ path, q, nameAt, folderAt }) => {
    const name = path.slice(path.lastIndexOf("/") + 1);
    expect(fileMatch({ path, name }, q)).toEqual({ name: nameAt, folder: folderAt });
  });
});
