// Markdown text to a plain tree of HTML-like nodes (GitHub-flavoured, raw HTML kept as text),
// the same on the main thread and in the parsing worker. The tree holds only plain data (no
// positions, no functions), so it crosses to the page by structured clone.
import { unified } from "unified";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import remarkRehype from "remark-rehype";
import type { Root as MdRoot, RootContent as MdContent } from "mdast";
import type { Root, RootContent } from "hast";

// Raw HTML is shown as the text it is.
function htmlAsText() {
  return (tree: MdRoot) => {
    const walk = (node: MdRoot | MdContent) => {
      if (!("children" in node)) return;
      const kids = node.children as MdContent[];
      for (let i = 0; i < kids.length; i += 1) {
        const c = kids[i] as MdContent;
        if (c.type === "html") kids[i] = { type: "text", value: c.value };
        else walk(c);
      }
    };
    walk(tree);
  };
}

const processor = unified().use(remarkParse).use(remarkGfm).use(htmlAsText).use(remarkRehype, { allowDangerousHtml: true });

function dropPositions(node: Root | RootContent): void {
  delete node.position;
  if ("data" in node) delete node.data;
  if ("children" in node) for (const c of node.children) dropPositions(c);
}

/** The tree of a Markdown text. */
export function markdownTree(text: string): Root {
  const tree = processor.runSync(processor.parse(text));
  dropPositions(tree);
  return tree;
}
