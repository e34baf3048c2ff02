// The page's start-up in headless Chromium against the fake native side: time from navigation
// to the first screen drawn (the start of the frame after the one that drew it), the first paint,
// and the main thread's script and task time up to that frame; then when the screen is ready
// (the sidebar's chats and the composer in place, after the chunks loaded on demand). Medians
// over fresh contexts. BENCH_CHATS=N: the sidebar lists N chats and ready waits for their rows
// too (a returning user's start, as bench/window_perf.mjs measures it in the window).
// Prints figures; asserts none of them.
//   npm run bench:start   (in frontend/)
import { describe, expect, it } from "vitest";
import type { CDPSession } from "playwright-core";
import { browserSuite } from "../harness";

const runs = Number(process.env.BENCH_RUNS ?? 7);
const chats = Number(process.env.BENCH_CHATS ?? 0);
const bridge = chats > 0 ? { machines: {}, chats: { chats: Array.from({ length: chats }, (_, i) => ({ id: `c${i}`, title: `Chat ${i}` })) } } : undefined;

interface Start {
  firstScreen: number;
  firstPaint: number;
  script: number;
  tasks: number;
  ready: number;
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? 0;

describe("page start-up", () => {
  const { withPage } = browserSuite();

  it("draws the first screen", async () => {
    const starts: Start[] = [];
    for (let i = 0; i < runs; i += 1) {
      let cdp: CDPSession | null = null;
      // The main thread's times, read when the page reports the first screen drawn (from the
      // frame after the one that drew it), so they stop there rather than at whatever runs next.
      let drawn: (m: { name: string; value: number }[]) => void = () => {};
      const atFirstScreen = new Promise<{ name: string; value: number }[]>((resolve) => (drawn = resolve));
      await withPage({ viewport: { width: 1280, height: 900 }, bridge }, async (page) => {
        let timer: ReturnType<typeof setTimeout> | undefined;
        const timeout = new Promise<never>((_, reject) => (timer = setTimeout(() => reject(new Error("no first screen within 30 s")), 30_000)));
        const metrics = await Promise.race([atFirstScreen, timeout]).finally(() => clearTimeout(timer));
        const metric = (n: string) => (metrics.find((m) => m.name === n)?.value ?? 0) * 1000;
        // The paint entry is reported once the frame is presented, which can be after the
        // frame that marks the first screen: wait for it (0 when none within 2 s).
        const times = await page.evaluate(async () => ({
          firstScreen: (window as unknown as { __firstScreenMs: number }).__firstScreenMs,
          // NaN when not ready within 30 s.
          ready: await Promise.race([
            (window as unknown as { __readyMs: Promise<number> }).__readyMs,
            new Promise<number>((resolve) => setTimeout(() => resolve(Number.NaN), 30_000)),
          ]),
          firstPaint: await new Promise<number>((resolve) => {
            const timer = setTimeout(() => resolve(0), 2000);
            new PerformanceObserver((list) => {
              const fcp = list.getEntriesByName("first-contentful-paint")[0];
              if (!fcp) return;
              clearTimeout(timer);
              resolve(fcp.startTime);
            }).observe({ type: "paint", buffered: true });
          }),
        }));
        starts.push({ ...times, script: metric("ScriptDuration"), tasks: metric("TaskDuration") });
        await cdp!.detach();
      }, async (page) => {
        const session = await page.context().newCDPSession(page);
        cdp = session;
        await session.send("Performance.enable", { timeDomain: "threadTicks" });
        await page.exposeFunction("__firstScreenDrawn", async () => drawn((await session.send("Performance.getMetrics")).metrics));
        await page.addInitScript((chatRows: boolean) => {
          const w = window as unknown as { __firstScreenMs: number; __firstScreenDrawn: () => Promise<void>; __readyMs: Promise<number> };
          w.__readyMs = new Promise((resolve) => {
            const ready = new MutationObserver(() => {
              if (!document.querySelector(".cx-sidebar button") || !document.querySelector("textarea, [contenteditable='true']")) return;
              if (chatRows && !document.querySelector(".cx-side-row")) return;
              ready.disconnect();
              resolve(performance.now());
            });
            ready.observe(document, { childList: true, subtree: true });
          });
          const seen = () => {
            if (!document.querySelector(".cx-screen")) return false;
            // The frame after the one that drew it: the screen has been drawn by then.
            requestAnimationFrame(() => requestAnimationFrame(() => {
              w.__firstScreenMs = performance.now();
              void w.__firstScreenDrawn();
            }));
            return true;
          };
          const watch = new MutationObserver(() => seen() && watch.disconnect());
          watch.observe(document, { childList: true, subtree: true });
        }, chats > 0);
      });
    }
    const ms = (v: number) => `${v.toFixed(0)} ms`;
    const pick = (k: keyof Start) => ms(median(starts.map((s) => s[k])));
    console.log(
      `page start-up (${runs} fresh contexts${chats > 0 ? `, ${chats} chats` : ""}, medians, headless Chromium, fake native side, viewport 1280x900): ` +
        `first screen drawn ${pick("firstScreen")} after navigation, first paint ${pick("firstPaint")}; ` +
        `main thread up to it: script ${pick("script")}, tasks ${pick("tasks")}; screen ready ${pick("ready")}`,
    );
    expect(starts).toHaveLength(runs);
  }, 300_000);
});
