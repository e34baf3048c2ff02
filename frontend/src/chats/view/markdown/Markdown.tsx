// Markdown in the page: the renderer is a chunk of its own, loaded on first use; until it
// arrives (or when loading failed) the text is one paragraph with its line breaks.
import { useEffect, useState } from "react";
import type * as RendererModule from "./renderer";
import "./markdown.css";

type Renderer = typeof RendererModule;

let loaded: Renderer | null = null;
let loading: Promise<Renderer> | null = null;

export function loadMarkdownRenderer(): Promise<Renderer> {
  loading ??= import("./renderer").then(
    (m) => (loaded = m),
    (err: unknown) => {
      console.warn("markdown renderer failed to load", err);
      loading = null;
      throw err;
    },
  );
  return loading;
}

export function Markdown({ text, streaming = false }: { text: string; streaming?: boolean }) {
  const [renderer, setRenderer] = useState<Renderer | null>(loaded);
  useEffect(() => {
    if (renderer) return;
    let live = true;
    loadMarkdownRenderer().then(
      (m) => live && setRenderer(m),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [renderer]);
  if (!renderer) return <div className="cx-md"><p className="cx-md-plain">{text}</p></div>;
  const { MarkdownBlock, StreamingMarkdown } = renderer;
  return <div className="cx-md">{streaming ? <StreamingMarkdown text={text} /> : <MarkdownBlock text={text} />}</div>;
}
