// A coloured tree drawn as spans: only element names and class names from the highlighter
// are used, and its texts are React text, so nothing in the code can become markup.
import { createElement, type ReactNode } from "react";
import type { ElementContent, Root } from "hast";

function classOf(v: unknown): string | undefined {
  if (Array.isArray(v)) return v.filter((x) => typeof x === "string" && /^[\w-]+$/.test(x)).join(" ");
  return typeof v === "string" && /^[\w -]+$/.test(v) ? v : undefined;
}

function draw(nodes: ElementContent[], prefix: string): ReactNode[] {
  return nodes.map((n, i) => {
    const key = `${prefix}${i}`;
    if (n.type === "text") return n.value;
    if (n.type === "element") return createElement("span", { key, className: classOf(n.properties.className) }, ...draw(n.children, `${key}.`));
    return null;
  });
}

export function HighlightedText({ tree }: { tree: Root }): ReactNode {
  return <>{draw(tree.children.filter((c): c is ElementContent => c.type !== "doctype"), "")}</>;
}
