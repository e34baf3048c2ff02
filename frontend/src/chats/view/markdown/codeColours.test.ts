import { describe, expect, it } from "vitest";
import { codeBlocks, colourCode, highlightLimit, readColourings } from "./codeColours";
import { markdownTree } from "./markdownTree";

const classes = (node: unknown): string[] => {
  if (typeof node !== "object" || node === null) return [];
  const n = node as { properties?: { className?: unknown }; children?: unknown[] };
  const own = Array.isArray(n.properties?.className) ? n.properties.className.map(String) : [];
  return [...own, ...(n.children ?? []).flatMap(classes)];
};

describe("code colours made with the parse", () => {
  it.each([
    ["a fence with a known language", "```ts\nconst a = 1;\n```", [{ lang: "ts", text: "const a = 1;" }], ["typescript"]],
    ["an alias and extra info words", "```py title=x\ndef f(): pass\n```", [{ lang: "py", text: "def f(): pass" }], ["python"]],
    ["no language", "```\nplain\n```", [{ lang: "", text: "plain" }], []],
    ["an unknown language", "```nope\nx\n```", [{ lang: "nope", text: "x" }], []],
    ["an inherited name as the language", "```constructor\nx\n```", [{ lang: "constructor", text: "x" }], []],
    ["inline code only", "a `b` c", [], []],
    ["a block in a list", "- item\n\n  ```json\n  {\"a\": 1}\n  ```", [{ lang: "json", text: "{\"a\": 1}" }], ["json"]],
    ["too long to colour", "```ts\n" + "x".repeat(highlightLimit + 1) + "\n```", [{ lang: "ts", text: "x".repeat(highlightLimit + 1) }], []],
  ] as const)("%s", async (_, text, blocks, coloured) => {
    const tree = markdownTree(text);
    expect(codeBlocks(tree)).toEqual(blocks);
    const colourings = await colourCode(tree);
    expect(colourings.map((c) => c.grammar)).toEqual(coloured);
    for (const c of colourings) expect(classes(c.tree).length).toBeGreaterThan(0);
  });

  it("a reply's colourings are read only when whole", () => {
    const tree = { type: "root", children: [] };
    const good = { grammar: "typescript", text: "x", tree };
    expect(readColourings({ id: 1, tree, coloured: [good, { ...good, grammar: "cobol" }, { ...good, text: 3 }, { ...good, tree: { type: "root" } }, null] }))
      .toEqual([good]);
    expect([readColourings({ id: 1, tree }), readColourings({ id: 1, coloured: "x" }), readColourings(null)]).toEqual([[], [], []]);
  });
});
