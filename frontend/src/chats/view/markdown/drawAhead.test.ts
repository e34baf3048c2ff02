import { afterEach, describe, expect, it, vi } from "vitest";
import { drawMarkdownAhead, loadMarkdownRenderer } from "./Markdown";

describe("drawing answers ahead while the page is idle", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it.each([
    ["with idle callbacks", true],
    ["without them (the desktop window's engine), on a short timer", false],
  ] as const)("draws the texts near the view into the cache %s", async (_, idle) => {
    const renderer = await loadMarkdownRenderer();
    vi.useFakeTimers();
    // No worker here: the texts are drawn on the page itself.
    vi.stubGlobal("Worker", undefined);
    vi.stubGlobal(
      "requestIdleCallback",
      idle ? (f: IdleRequestCallback) => setTimeout(() => f({ didTimeout: false, timeRemaining: () => 50 }), 1) : undefined,
    );
    const texts = [`**near ${String(idle)}**`, `*next ${String(idle)}*`];
    drawMarkdownAhead(texts);
    expect(texts.map((t) => renderer.renderCache.get(t))).toEqual([undefined, undefined]);
    await vi.advanceTimersByTimeAsync(200);
    expect(texts.filter((t) => renderer.renderCache.get(t) !== undefined)).toEqual(texts);
  });
});
