import type { Root } from "hast";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { loadMarkdownRenderer } from "./Markdown";

describe("trees from the parsing worker", () => {
  it("a tree that cannot be drawn is parsed from its text on the page instead", async () => {
    const renderer = await loadMarkdownRenderer();
    // An element without properties, its children not a list.
    const broken = { type: "root", children: [{ type: "element", tagName: "p", children: "x" }] } as unknown as Root;
    expect(renderToStaticMarkup(renderer.workerTreeElement("**bold**", broken))).toContain("<strong>bold</strong>");
  });
});
