// Highlighted code drawn straight into the DOM: the coloured tree of a text becomes nodes
// (elements named span with the highlighter's plain class names, and text nodes, never markup)
// under one span. When a code block goes, that span is kept in a bounded cache under its text
// and the next block that shows the same text takes it back: a block scrolled back into a
// transcript costs one node moved, neither a highlighter run nor a React element per token.
import { useLayoutEffect, useRef } from "react";
import type { ElementContent, Root } from "hast";
import { RenderCache } from "../../ui/model/renderCache";
import { highlightTree } from "./highlight";
import type { Grammar } from "./model/languages";

/** The class names of a highlighter node that are plain words; anything else is dropped. */
function classOf(v: unknown): string {
  if (Array.isArray(v)) return v.filter((x): x is string => typeof x === "string" && /^[\w-]+$/.test(x)).join(" ");
  return typeof v === "string" && /^[\w -]+$/.test(v) ? v : "";
}

function append(parent: Node, nodes: readonly ElementContent[]): void {
  const doc = parent.ownerDocument ?? document;
  for (const n of nodes) {
    if (n.type === "text") parent.appendChild(doc.createTextNode(n.value));
    else if (n.type === "element") {
      const span = doc.createElement("span");
      const cls = classOf(n.properties.className);
      if (cls) span.className = cls;
      append(span, n.children);
      parent.appendChild(span);
    }
  }
}

/** The nodes of a coloured tree under one span. */
function treeNodes(tree: Root): HTMLSpanElement {
  const span = document.createElement("span");
  append(span, tree.children.filter((c): c is ElementContent => c.type !== "doctype"));
  return span;
}

// Bounded by count and by total text like the Markdown cache, with a smaller text budget.
const nodeCache = new RenderCache<HTMLSpanElement>(2_000_000, 400);

const cacheKey = (grammar: Grammar, text: string) => `${grammar}\u0000${text}`;

// Coloured trees made off the main thread (by the Markdown worker) before a block shows them;
// the first block of that text takes its tree.
const colouredTrees = new RenderCache<Root>(2_000_000, 400);

/** Keeps a coloured tree of `text` for the block that will show it. */
export function colouredAhead(grammar: Grammar, text: string, tree: Root): void {
  const key = cacheKey(grammar, text);
  if (nodeCache.get(key) === undefined) colouredTrees.put(key, tree);
}

function colouredNodes(grammar: Grammar, text: string): HTMLSpanElement | null {
  const ahead = colouredTrees.take(cacheKey(grammar, text));
  if (ahead) {
    try {
      return treeNodes(ahead);
    } catch {
      // A tree that cannot be drawn is coloured here instead.
    }
  }
  const tree = highlightTree(grammar, text);
  return tree ? treeNodes(tree) : null;
}

/** The highlighted nodes of `text` (a kept span when there is one, else a tree coloured ahead);
 * the plain text when highlighting fails. */
function highlightedNodes(grammar: Grammar, text: string): HTMLSpanElement {
  const kept = nodeCache.take(cacheKey(grammar, text));
  if (kept) return kept;
  const coloured = colouredNodes(grammar, text);
  if (coloured) return coloured;
  const span = document.createElement("span");
  span.textContent = text;
  return span;
}

/** A code element showing `text` coloured by a loaded grammar. Its span is kept when it
 * unmounts, not when its text changes (a streamed block would fill the cache with drafts). */
export function HighlightedCode({ grammar, text, className }: { grammar: Grammar; text: string; className?: string }) {
  const ref = useRef<HTMLElement | null>(null);
  const shown = useRef<{ key: string; span: HTMLSpanElement } | null>(null);
  useLayoutEffect(() => {
    const span = highlightedNodes(grammar, text);
    ref.current?.replaceChildren(span);
    shown.current = { key: cacheKey(grammar, text), span };
  }, [grammar, text]);
  useLayoutEffect(
    () => () => {
      // The span stays in the unmounted element until a block takes it: nothing is moved now.
      if (shown.current) nodeCache.put(shown.current.key, shown.current.span);
    },
    [],
  );
  return <code ref={ref} className={className} />;
}
