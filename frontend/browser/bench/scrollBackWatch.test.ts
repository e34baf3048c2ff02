// The benches' scroll-back watch (bench/chat_transcript.mjs) on a plain list in headless
// Chromium: it measures from where an opened chat's list is placed at its end, which can be some
// frames after its last message first shows, and gives an error rather than a figure when there
// is nothing to measure.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { launch } from "../harness";
import { minScrollFrames, placeLimitMs, scrollBackWatch } from "../../../bench/chat_transcript.mjs";

type Watched = { frames: number; p50: number; p95: number } | { error: string };

let browser: Browser;
let close: () => Promise<void>;
beforeAll(async () => {
  ({ browser, close } = await launch());
});
afterAll(async () => {
  await close();
});

/** A list `contentPx` tall in a 400 px scroller, veiled at its top until `placedAfterFrames`
 * frames have passed (never when null), then unveiled at its end; watched scrolling back 40 px a
 * frame for up to 3,000 frames. */
async function watch(contentPx: number, placedAfterFrames: number | null): Promise<Watched> {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  try {
    const page = await context.newPage();
    await page.setContent(`<div class="cx-chat-list" data-veiled style="height:400px;overflow:auto"><div style="height:${contentPx}px"></div></div>`);
    return (await page.evaluate(
      ([script, placedAfter]) => {
        const el = document.querySelector(".cx-chat-list")!;
        let frames = 0;
        const place = () => {
          frames += 1;
          if (placedAfter !== null && frames >= placedAfter) {
            el.removeAttribute("data-veiled");
            el.scrollTop = el.scrollHeight;
          } else requestAnimationFrame(place);
        };
        requestAnimationFrame(place);
        return new Promise((resolve) => new Function(script).call(null, 40, 3000, resolve));
      },
      [scrollBackWatch, placedAfterFrames] as const,
    )) as Watched;
  } finally {
    await context.close();
  }
}

describe("the benches' scroll-back watch", () => {
  it("measures from where the list is placed at its end", async () => {
    const r = await watch(8_000, 10);
    if ("error" in r) throw new Error(r.error);
    // About (8,000 - 400) / 40 frames from the end back to the top.
    expect(r.frames).toBeGreaterThan(150);
    expect(r.p95).toBeGreaterThan(0);
  });

  it.each([
    ["a list never placed", 20_000, null, `not placed at its end within ${placeLimitMs} ms`],
    ["a list too short to measure", 400 + 40 * (minScrollFrames - 5), 1, "frames scrolled"],
  ] as const)("gives an error, not a figure, for %s", async (_name, contentPx, placedAfter, error) => {
    const r = await watch(contentPx, placedAfter);
    expect(r).toEqual({ error: expect.stringContaining(error) });
  });
});
