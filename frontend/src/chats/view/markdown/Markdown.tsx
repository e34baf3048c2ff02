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

// Texts to draw ahead while the page is idle, newest request first; each idle slice draws what
// fits in its time and leaves the rest for the next one.
let ahead: string[] = [];
let aheadScheduled = false;
const aheadSliceMs = 4;
// A longer text is drawn when its row mounts: parsing it could outlast an idle slice.
const aheadTextLimit = 20_000;

function drawAheadWhileIdle(deadline: IdleDeadline): void {
  aheadScheduled = false;
  while (loaded && ahead.length > 0 && deadline.timeRemaining() > aheadSliceMs) {
    const text = ahead.shift();
    if (text !== undefined) loaded.drawAhead(text);
  }
  if (ahead.length > 0) scheduleAhead();
}

function scheduleAhead(): void {
  if (aheadScheduled || typeof requestIdleCallback !== "function") return;
  aheadScheduled = true;
  requestIdleCallback(drawAheadWhileIdle);
}

/** Draws these texts into the renderer's cache when the page is idle (replacing an earlier
 * request), so that rows scrolled in next find their trees drawn. Nothing before the renderer
 * has loaded. */
export function drawMarkdownAhead(texts: readonly string[]): void {
  if (!loaded) return;
  ahead = texts.filter((t) => t.length <= aheadTextLimit);
  if (ahead.length > 0) scheduleAhead();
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
