// The fenced code blocks of a parsed Markdown tree and their colouring. The parsing worker
// colours them along with the parse, so a row that scrolls in finds its code coloured and the
// page only turns the coloured tree into nodes (as text and classed spans, as for its own).
import type { Element, ElementContent, Root, RootContent } from "hast";
import { highlightTree, loadGrammar } from "../../../tools/highlight";
import { grammars, grammarForFence, type Grammar } from "../../../tools/highlight";
import { isObj } from "../../model/json";

/** Longer code is shown without colours. */
export const highlightLimit = 30_000;

/** The fence language of a code element's class names ("language-ts" gives "ts"). */
export function fenceLanguage(className: string): string {
  return /language-(\S+)/.exec(className)?.[1] ?? "";
}

/** The grammar that colours a code block, or null (none named, unknown, or too long). */
export function codeGrammar(lang: string, text: string): Grammar | null {
  return text.length <= highlightLimit ? grammarForFence(lang) : null;
}

const classText = (v: unknown): string => (Array.isArray(v) ? v.filter((x) => typeof x === "string").join(" ") : typeof v === "string" ? v : "");

function textOf(node: ElementContent): string {
  if (node.type === "text") return node.value;
  return node.type === "element" ? node.children.map(textOf).join("") : "";
}

/** The fenced code blocks of a tree, each with its fence language and its text as shown. */
export function codeBlocks(tree: Root): Array<{ lang: string; text: string }> {
  const out: Array<{ lang: string; text: string }> = [];
  const walk = (node: Root | RootContent) => {
    if (node.type === "element" && node.tagName === "pre") {
      const code = node.children.find((c): c is Element => c.type === "element" && c.tagName === "code");
      if (code) out.push({ lang: fenceLanguage(classText(code.properties.className)), text: textOf(code).replace(/\n$/, "") });
      return;
    }
    if ("children" in node) for (const c of node.children) walk(c);
  };
  walk(tree);
  return out;
}

/** A code text coloured by a grammar. */
interface Colouring {
  grammar: Grammar;
  text: string;
  tree: Root;
}

/** The colourings of a tree's code blocks, with the grammars loaded as needed; blocks without
 * a grammar, or whose grammar fails, are left out. */
export async function colourCode(tree: Root): Promise<Colouring[]> {
  const out: Colouring[] = [];
  for (const { lang, text } of codeBlocks(tree)) {
    const grammar = codeGrammar(lang, text);
    if (!grammar) continue;
    await loadGrammar(grammar);
    const coloured = highlightTree(grammar, text);
    if (coloured) out.push({ grammar, text, tree: coloured });
  }
  return out;
}

const known = new Set<string>(grammars);
const isGrammar = (v: unknown): v is Grammar => typeof v === "string" && known.has(v);
const isRoot = (v: unknown): v is Root => isObj(v) && v.type === "root" && Array.isArray(v.children);

/** The colourings of a worker's reply; anything that is not one is left out. */
export function readColourings(data: unknown): Colouring[] {
  if (!isObj(data) || !Array.isArray(data.coloured)) return [];
  const out: Colouring[] = [];
  for (const c of data.coloured) {
    if (isObj(c) && isGrammar(c.grammar) && typeof c.text === "string" && isRoot(c.tree)) out.push({ grammar: c.grammar, text: c.text, tree: c.tree });
  }
  return out;
}
