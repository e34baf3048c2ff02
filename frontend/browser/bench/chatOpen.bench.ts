// Benchmark (printed, never asserted): opening a chat from the sidebar in headless Chromium with
// the fake bridge, from the click until its last message is shown, for chats of CHAT_ITEMS
// messages (200), each opened once (CHAT_OPENS chats, 3); then scrolling the last one back to
// its start, SCROLL_STEP px a frame (40), with the frame times' 95th percentile.
// bench/window_perf.mjs does the same in the window and runs this beside it.
//   npm run bench:chat-open   (in frontend/)
import { describe, expect, it } from "vitest";
import { browserSuite } from "../harness";
import { chatTexts, lastMarker, openWatch, scrollBackWatch } from "../../../bench/chat_transcript.mjs";

const itemCount = Number(process.env.CHAT_ITEMS ?? 200);
const opens = Number(process.env.CHAT_OPENS ?? 3);
const scrollStep = Number(process.env.SCROLL_STEP ?? 40);
const title = (c: number) => `Long chat ${c}`;

const items = (c: number) =>
  chatTexts(c, itemCount).map((text, i) => ({
    item_id: `i${i}`,
    payload: { type: i % 2 === 0 ? "user_message" : "agent_message", content: [{ type: "text", text }] },
    streaming: false,
    started_at_ms: 1_700_000_000_000 + i * 1000,
    ended_at_ms: 1_700_000_000_000 + i * 1000 + 10,
  }));

type Scrolled = { frames: number; p50: number; p95: number } | { error: string };

const { withPage } = browserSuite();

describe("chat open", () => {
  it("prints how long a chat takes to open from the sidebar", async () => {
    const chats = Array.from({ length: opens }, (_, c) => ({ id: `c${c}`, title: title(c), items: items(c) }));
    const bridge = { machines: {}, chats: { chats, tail: itemCount } };
    const times: number[] = [];
    let scrolled = { error: "not run" } as Scrolled;
    await withPage({ viewport: { width: 1280, height: 900 }, bridge }, async (page) => {
      await page.locator(".cx-side-row").first().waitFor();
      await page.locator("textarea").first().waitFor();
      for (let c = 0; c < opens; c += 1) {
        const ms = await page.evaluate(
          ([script, row, marker]) => new Promise((resolve) => new Function(script).call(null, row, marker, 30_000, resolve)),
          [openWatch, title(c), lastMarker(c)] as const,
        );
        if (typeof ms !== "number") throw new Error(`chat ${c} did not open: ${JSON.stringify(ms)}; the page shows:\n${(await page.evaluate(() => document.body.innerText)).slice(-1500)}\n${await page.evaluate(() => [...document.querySelectorAll("[class*=cx-chat]")].map((e) => e.className).slice(0, 20).join(" "))}`);
        times.push(ms);
      }
      scrolled = await page.evaluate(
        ([script, step]) => new Promise((resolve) => new Function(script).call(null, step, 3000, resolve)),
        [scrollBackWatch, scrollStep] as const,
      ) as Scrolled;
    });
    const sorted = [...times].sort((a, b) => a - b);
    console.log(`chat open (${opens} chats of ${itemCount} messages, headless Chromium, fake native side): ${times.map((t) => t.toFixed(0)).join(" ")} ms, median ${sorted[Math.floor(sorted.length / 2)]!.toFixed(0)} ms`);
    if ("error" in scrolled) throw new Error(`scrolling back: ${scrolled.error}`);
    console.log(`scroll back (${scrollStep} px a frame, ${scrolled.frames} frames): frame p50 ${scrolled.p50.toFixed(1)} ms, p95 ${scrolled.p95.toFixed(1)} ms`);
    expect(times).toHaveLength(opens);
  });
});
