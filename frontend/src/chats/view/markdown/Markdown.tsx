// Markdown in the page: the renderer is a chunk of its own, loaded on first use; until it
// arrives (or when loading failed) the text is one paragraph with its line breaks.
import { createContext, useContext, useEffect, useState } from "react";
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

function drawAheadWhileIdle(deadline: Pick<IdleDeadline, "timeRemaining">): void {
  aheadScheduled = false;
  while (loaded && ahead.length > 0 && deadline.timeRemaining() > aheadSliceMs) {
    const text = ahead.shift();
    if (text !== undefined) loaded.drawAhead(text);
  }
  if (ahead.length > 0) scheduleAhead();
}

// Where the page has no idle callbacks (the desktop window's engine keeps them behind a
// switch), a short timer stands in: it gives a slice of this length after the current frames.
const fallbackSliceMs = 8;
const fallbackDelayMs = 50;

function scheduleAhead(): void {
  if (aheadScheduled) return;
  aheadScheduled = true;
  if (typeof requestIdleCallback === "function") requestIdleCallback(drawAheadWhileIdle);
  else
    setTimeout(() => {
      const end = performance.now() + fallbackSliceMs + aheadSliceMs;
      drawAheadWhileIdle({ timeRemaining: () => Math.max(0, end - performance.now()) });
    }, fallbackDelayMs);
}

/** Has the worker parse these texts, nearest first, and draws the first `drawCount` of them
 * into the renderer's cache when the page is idle (each call replacing the earlier request),
 * so that rows scrolled in next find their trees parsed or drawn. Nothing before the renderer
 * has loaded. */
export function drawMarkdownAhead(texts: readonly string[], drawCount = texts.length): void {
  if (!loaded) return;
  loaded.parseAhead(texts);
  ahead = texts.slice(0, drawCount).filter((t) => t.length <= aheadTextLimit);
  if (ahead.length > 0) scheduleAhead();
}

/** Given around a list of finished answers (the transcript): a text that first shows while the
 * list scrolls, and is not drawn yet, is shown plainly, sized for this column width, until the
 * worker has parsed it. */
export const MarkdownWaitWidth = createContext<number | undefined>(undefined);

// Whether the transcript is being scrolled: only then may a row entering the view wait for the
// worker (a chat opening, or a jump to a found row, draws its rows at once).
let listScrolling = false;

/** Tells the Markdown views whether the transcript is being scrolled. */
export function markdownListScrolling(on: boolean): void {
  listScrolling = on;
}

export function Markdown({ text, streaming = false }: { text: string; streaming?: boolean }) {
  const [renderer, setRenderer] = useState<Renderer | null>(loaded);
  // Decided once when the view appears: a view that showed a text while it streamed draws it at
  // once when it ends (no plain frame), and a view that appeared while the list stood still
  // never waits.
  const [mayWait] = useState(() => !streaming && listScrolling);
  const waitWidth = useContext(MarkdownWaitWidth);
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
  return <div className="cx-md">{streaming ? <StreamingMarkdown text={text} /> : <MarkdownBlock text={text} waitWidth={mayWait ? waitWidth : undefined} />}</div>;
}
