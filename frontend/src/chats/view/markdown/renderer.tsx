// The Markdown renderer chunk: GitHub-flavoured Markdown with raw HTML shown as text, only
// web addresses kept in links and images, and code coloured with grammars loaded on demand.
// Finished answers in the transcript are parsed by a worker ahead of being shown; elsewhere
// (and when the worker is not there) a text is parsed where it is drawn.
import { memo, useEffect, useMemo, useRef, useState, type ReactElement, type ReactNode } from "react";
import { Fragment, jsx, jsxs } from "react/jsx-runtime";
import type { Components } from "react-markdown";
import { toJsxRuntime } from "hast-util-to-jsx-runtime";
import { urlAttributes } from "html-url-attributes";
import type { Root, RootContent } from "hast";
import { platform } from "../../../bridge/platform";
import { isGrammarLoaded, loadGrammar } from "../../../tools/highlight";
import { colouredAhead, HighlightedCode } from "../../../tools/highlight";
import { RemoteImage } from "../images/images";
import { WebLink } from "../WebLink";
import { textHeight } from "../model/heights";
import { markdownMetrics } from "./metrics";
import { ParseQueue, parsedTreeBudget, parsedTreeEntries, parseInFlight, readReply } from "../model/parseQueue";
import { RenderCache, renderCacheBudget, renderCacheHiddenBudget, renderCachePhoneBudget } from "../../../ui/model/renderCache";
import { plainFenceLimit, splitStreaming, type StreamSplit } from "../model/streaming";
import { markdownUrl, webAddress } from "../model/urls";
import { codeGrammar, fenceLanguage, readColourings } from "./codeColours";
import { markdownTree } from "./markdownTree";

export const notWebLinkText = "Not an http(s) link — rendered as text";

function textOf(node: ReactNode): string {
  if (typeof node === "string" || typeof node === "number") return String(node);
  if (Array.isArray(node)) return node.map(textOf).join("");
  if (node && typeof node === "object" && "props" in node) return textOf((node as ReactElement<{ children?: ReactNode }>).props.children);
  return "";
}

export function CodeBlock({ text, lang }: { text: string; lang: string }) {
  const grammar = codeGrammar(lang, text);
  const [, setLoaded] = useState(0);
  useEffect(() => {
    if (grammar && !isGrammarLoaded(grammar)) {
      let live = true;
      void loadGrammar(grammar).then(() => live && setLoaded((n) => n + 1));
      return () => {
        live = false;
      };
    }
    return undefined;
  }, [grammar]);
  return (
    <pre className="cx-md-pre" data-lang={lang || undefined}>
      {grammar && isGrammarLoaded(grammar) ? (
        <HighlightedCode key="coloured" grammar={grammar} text={text} className="cx-md-codeblock hljs" />
      ) : (
        <code key="plain" className="cx-md-codeblock hljs">{text}</code>
      )}
    </pre>
  );
}

const components: Components = {
  a({ href, children }) {
    const url = webAddress(href ?? "");
    if (!url) return <span className="cx-md-nolink" title={notWebLinkText}>{children}</span>;
    return (
      <WebLink url={url} className="cx-md-link">
        {children}
      </WebLink>
    );
  },
  img({ src, alt }) {
    const url = typeof src === "string" ? webAddress(src) : null;
    if (!url) return <span className="cx-img-alt">{alt ?? ""}</span>;
    return <RemoteImage url={url} alt={alt ?? ""} />;
  },
  pre({ children }) {
    const code = Array.isArray(children) ? children[0] : children;
    const props = code && typeof code === "object" && "props" in code ? (code as ReactElement<{ className?: string; children?: ReactNode }>).props : null;
    const lang = fenceLanguage(props?.className ?? "");
    return <CodeBlock text={textOf(props?.children ?? children).replace(/\n$/, "")} lang={lang} />;
  },
  code({ children }) {
    return <code className="cx-md-code">{children}</code>;
  },
  table({ children }) {
    return (
      <div className="cx-md-table">
        <table>{children}</table>
      </div>
    );
  },
  input({ checked, type }) {
    return type === "checkbox" ? <input type="checkbox" checked={checked ?? false} disabled readOnly /> : null;
  },
};

export const renderCache = new RenderCache<ReactElement>(platform().phone ? renderCachePhoneBudget : renderCacheBudget);

const isRoot = (u: unknown): u is Root =>
  typeof u === "object" && u !== null && "type" in u && u.type === "root" && "children" in u && Array.isArray(u.children);

// The parsing worker, started with the first text wanted ahead; null where workers are missing
// or it could not start.
let parser: ParseQueue<Root> | null | undefined;

function workerParser(): ParseQueue<Root> | null {
  if (parser !== undefined) return parser;
  parser = null;
  if (typeof Worker !== "function") return parser;
  try {
    const worker = new Worker(new URL("./parse.worker.ts", import.meta.url), { type: "module" });
    const trees = new RenderCache<Root>(platform().phone ? renderCachePhoneBudget : parsedTreeBudget, parsedTreeEntries);
    const queue = new ParseQueue<Root>((r) => worker.postMessage(r), (u) => (isRoot(u) ? u : null), parseInFlight, trees);
    worker.onmessage = (e: MessageEvent) => {
      const reply = readReply(e.data);
      if (!reply) return;
      // The code's colours first: the views woken by the tree draw their code from them.
      for (const c of readColourings(e.data)) colouredAhead(c.grammar, c.text, c.tree);
      queue.receive(reply);
    };
    worker.onerror = (e) => {
      console.warn("markdown worker failed", e.message);
      queue.fail();
      worker.terminate();
    };
    parser = queue;
  } catch (err) {
    console.warn("markdown worker could not start", err);
  }
  return parser;
}

if (typeof document !== "undefined") {
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState !== "hidden") return;
    renderCache.trim(renderCacheHiddenBudget);
    parser?.trees.trim(renderCacheHiddenBudget);
  });
}

// Addresses that are not web addresses are emptied and raw HTML becomes text, whichever side
// parsed the tree.
function makeSafe(node: Root | RootContent): void {
  if (node.type === "element") {
    for (const key of Object.keys(node.properties)) {
      const tags = Object.hasOwn(urlAttributes, key) ? urlAttributes[key] : undefined;
      if (tags === undefined || (tags !== null && !tags.includes(node.tagName))) continue;
      const value = node.properties[key];
      node.properties[key] = markdownUrl(typeof value === "string" ? value : String(value ?? ""));
    }
  }
  if (!("children" in node)) return;
  const kids: (RootContent | { type: "text"; value: string })[] = node.children;
  for (let i = 0; i < kids.length; i += 1) {
    const c = kids[i] as RootContent;
    if (c.type === "raw") kids[i] = { type: "text", value: c.value };
    else makeSafe(c);
  }
}

/** The React tree of a parsed Markdown tree. */
function treeElement(tree: Root): ReactElement {
  makeSafe(tree);
  return toJsxRuntime(tree, { Fragment, jsx, jsxs, components, ignoreInvalidStyle: true, passKeys: true });
}

function renderTree(text: string): ReactElement {
  return treeElement(markdownTree(text));
}

/** The React tree of a tree the worker parsed; a tree it cannot draw is parsed here again. */
export function workerTreeElement(text: string, parsed: Root): ReactElement {
  try {
    return treeElement(parsed);
  } catch (e) {
    console.warn("markdown worker tree not drawable", e);
    return renderTree(text);
  }
}

/** Sends these texts to the worker to parse ahead (replacing an earlier request). */
export function parseAhead(texts: readonly string[]): void {
  workerParser()?.ahead(texts);
}

/** Draws a text into the cache ahead of need (a row about to scroll in); false when it was
 * there, or when the worker is about to bring its tree. */
export function drawAhead(text: string): boolean {
  if (renderCache.get(text) !== undefined) return false;
  const parsed = parser?.trees.get(text);
  if (parsed) renderCache.put(text, workerTreeElement(text, parsed));
  else if (parser?.canParse(text)) return false;
  else renderCache.put(text, renderTree(text));
  return true;
}

/** One finished Markdown text, from the cache when it was drawn before. With `waitWidth`, a
 * text not drawn yet waits for the worker's tree, shown meanwhile as plain text in a box of
 * the height estimated for it at that width (so the list does not jump when it arrives). */
export const MarkdownBlock = memo(function MarkdownBlock({ text, waitWidth }: { text: string; waitWidth?: number | undefined }) {
  const [arrivals, setArrivals] = useState(0);
  const queue = waitWidth !== undefined ? workerParser() : null;
  const tree = useMemo(() => {
    void arrivals;
    const kept = renderCache.get(text);
    if (kept) return kept;
    const parsed = parser?.trees.get(text);
    if (parsed) return workerTreeElement(text, parsed);
    if (queue?.canParse(text)) return null;
    return renderTree(text);
  }, [text, arrivals, queue]);
  useEffect(() => (tree === null && queue ? queue.need(text, () => setArrivals((n) => n + 1)) : undefined), [tree, queue, text]);
  useEffect(() => () => (tree ? renderCache.put(text, tree) : undefined), [text, tree]);
  if (tree === null) {
    return (
      <div className="cx-md-waiting" style={{ height: Math.round(textHeight(text, waitWidth ?? 0, markdownMetrics())) }}>
        <p className="cx-md-plain">{text}</p>
      </div>
    );
  }
  return tree;
});

/** Text still being written: finished blocks are drawn once; only the tail is drawn again. */
export function StreamingMarkdown({ text }: { text: string }) {
  const prev = useRef<StreamSplit | undefined>(undefined);
  const split = useMemo(() => splitStreaming(text, prev.current), [text]);
  prev.current = split;
  const fence = split.openFence;
  const body = fence ? split.tail.slice(fence.bodyStart) : "";
  return (
    <>
      {split.chunks.map((c, i) => (
        <MarkdownBlock key={i} text={c} />
      ))}
      {fence && body.length > plainFenceLimit ? (
        <pre className="cx-md-pre" data-lang={fence.info || undefined} data-streaming-plain="">
          <code className="cx-md-codeblock">{`${body}\n`}</code>
        </pre>
      ) : split.tail !== "" ? (
        <MarkdownBlock text={split.tail} />
      ) : null}
    </>
  );
}
