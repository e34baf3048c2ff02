// The Markdown renderer chunk: GitHub-flavoured Markdown with raw HTML shown as text, only
// web addresses kept in links and images, and code coloured with grammars loaded on demand.
import { memo, useEffect, useMemo, useRef, useState, type ReactElement, type ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import type { Root, RootContent } from "mdast";
import { openExternal } from "../../../bridge/links";
import { platform } from "../../../bridge/platform";
import { isGrammarLoaded, loadGrammar } from "../../../tools/highlight/highlight";
import { HighlightedCode } from "../../../tools/highlight/HighlightedCode";
import { grammarForFence } from "../../../tools/highlight/model/languages";
import { RemoteImage } from "../images/images";
import { RenderCache, renderCacheBudget, renderCacheHiddenBudget, renderCachePhoneBudget } from "../model/renderCache";
import { plainFenceLimit, splitStreaming, type StreamSplit } from "../model/streaming";
import { markdownUrl, webAddress } from "../model/urls";

export const notWebLinkText = "Not an http(s) link — rendered as text";
const highlightLimit = 30_000;

// Raw HTML is shown as the text it is.
function htmlAsText() {
  return (tree: Root) => {
    const walk = (node: Root | RootContent) => {
      if (!("children" in node)) return;
      const kids = node.children as RootContent[];
      for (let i = 0; i < kids.length; i += 1) {
        const c = kids[i] as RootContent;
        if (c.type === "html") kids[i] = { type: "text", value: c.value, ...(c.position ? { position: c.position } : {}) };
        else walk(c);
      }
    };
    walk(tree);
  };
}

function textOf(node: ReactNode): string {
  if (typeof node === "string" || typeof node === "number") return String(node);
  if (Array.isArray(node)) return node.map(textOf).join("");
  if (node && typeof node === "object" && "props" in node) return textOf((node as ReactElement<{ children?: ReactNode }>).props.children);
  return "";
}

export function CodeBlock({ text, lang }: { text: string; lang: string }) {
  const grammar = text.length <= highlightLimit ? grammarForFence(lang) : null;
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
      <a
        href={url}
        target="_blank"
        rel="noopener noreferrer"
        className="cx-md-link"
        onClick={(e) => {
          e.preventDefault();
          void openExternal(url);
        }}
      >
        {children}
      </a>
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
    const lang = /language-(\S+)/.exec(props?.className ?? "")?.[1] ?? "";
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

const remarkPlugins = [remarkGfm, htmlAsText];

export const renderCache = new RenderCache<ReactElement>(platform().phone ? renderCachePhoneBudget : renderCacheBudget);
if (typeof document !== "undefined") {
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") renderCache.trim(renderCacheHiddenBudget);
  });
}

function renderTree(text: string): ReactElement {
  return Markdown({ children: text, remarkPlugins, components, urlTransform: markdownUrl, skipHtml: false });
}

/** Draws a text into the cache ahead of need (a row about to scroll in); false when it was there. */
export function drawAhead(text: string): boolean {
  if (renderCache.get(text) !== undefined) return false;
  renderCache.put(text, renderTree(text));
  return true;
}

/** One finished Markdown text, from the cache when it was drawn before. */
export const MarkdownBlock = memo(function MarkdownBlock({ text }: { text: string }) {
  const tree = useMemo(() => renderCache.get(text) ?? renderTree(text), [text]);
  useEffect(() => () => renderCache.put(text, tree), [text, tree]);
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
