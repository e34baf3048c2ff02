// Scrolls the chat view's transcript of 10,000 Markdown answers with code blocks in headless
// Chromium and prints the frame times (median, 95th and 99th percentile, worst, frames over
// 16 ms) for a slow and a fast scroll, bottom to top and back, and the fast one up once more.
// Frames are not capped to the display's rate, so a frame's time is the work it took. Prints
// figures; asserts none of them.
//   npm run bench:scroll   (or node bench/page_scroll.mjs from the repository root)
//   BENCH_TRACE=1: also where the main thread's time went (frameTrace.ts); BENCH_PROFILE=1: the
//   busiest functions (build the page with `vite build --minify false` to read their names).
//
// Each pass also counts the list's own scroll corrections: a row that mounts above the view
// measured taller or shorter than its height estimate moves everything below it, and the list
// scrolls by the difference to keep the view still. With the estimates taken from the Markdown
// stylesheet as measured in the page (markdown/metrics.ts), no pass needs one (before: the fast
// fling up corrected 376 of its rows, 14,867 px in all, each a scrollBy, another scroll event
// and render). And the answers that entered as plain text waiting for the worker's tree (drawn
// twice): none in these passes, the worker parses far enough ahead.
//
// Three runs at 0 corrections, cores 6-7 but load 25-40 (the static baseline's p95 15.5-17.2 ms
// against 3.5 on a quiet machine shows the stretch): fast up p95 54.0 / 61.9 / 51.6 ms, fast down
// 35.3 / 44.5 / 33.5, fast up again 29.4 / 36.0 / 26.4, slow up 33.3 / 31.8 / 26.9, slow down
// 18.2 / 19.8 / 19.1. One run at load 7 with 0 corrections: fast up p95 43.6, fast down 25.9.
// The figures below, from before the estimates were mended, are at load 2.3 and 11.
//
// Where a frame's time goes (Chromium trace, cores 6-7, load 2.3, main-thread ms per frame):
// fast fling up: script 3.3, gc 0.2, style 0.5, layout 1.8, paint 1.9, other 1.7 (CPU 6.7), p50
// 10.3, p95 20.1 ms; fast down: CPU 5.5, p95 14.7; slow up p95 15.8, slow down 11.4. At load 11,
// with all the page's threads (compositor, raster, the parsing worker): fast up 23.9 ms of CPU
// per frame (main thread 11.6), fast down 13.4 (7.7), the same fling up again over those rows,
// now measured and parsed, 15.0 (8.1) with no corrections: the fling up costs more for being
// the first pass over its rows (their parsing in the worker, the corrections, the entering rows
// drawn from fresh trees), not for its direction. The script of a fling is React building the
// entering rows from the worker's trees and coloured code, the list's flushed render on each
// scroll event and its measuring of the rows. Tried without a gain beyond the
// noise: each row on a layer of its own (will-change: transform). Markdown is parsed and code
// coloured in the worker; when the worker is not running, every entering row is parsed on the
// main thread, about 1 s of script over the 600 frames of the fast fling up. The list's opaque
// background (the chat's own colour) lets the engine scroll it as a layer. On a busy machine the
// frame times stretch with the load (the static baseline below shows how much).
//
// Layouts forced by script (BENCH_TRACE, each fling pass of 600 frames, load 2-9 on 8 cores):
// 430 before, 383 of them from following the end, which read the scroll position after the
// list had drawn the rows the scroll brought in (the pinned request, reading the rows' boxes in
// its animation frame, forced the same layout when it came first); with those two mended, the
// list's measuring of resized rows forced it instead (in the animation frame after its resize
// observer, 205-220), so the list now measures in the observer. 45 after, all from the request
// strip measuring itself as a new request pins (42 before). Frame times did not move (fling p95
// 4.2-7.8 ms before, 4.4-7.5 after, runs taken in turn): the forced layout was the frame's own,
// done early, not a second one; the main thread's CPU per frame is the same (2.3-2.7 ms). The
// driver moves the scroll between frames so that it forces none itself.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { browserSuite } from "../harness";
import { profiled, traced } from "./frameTrace";

const itemCount = Number(process.env.BENCH_ITEMS ?? 10_000);
const languages = ["ts", "python", "rust", "bash", "json"];

function codeBlock(i: number): string {
  const lang = languages[i % languages.length] ?? "ts";
  const lines = 4 + (i % 9);
  const body = Array.from({ length: lines }, (_, l) =>
    lang === "python"
      ? `def step_${i}_${l}(value):\n    return value * ${l} + ${i}  # item ${i}`
      : lang === "rust"
        ? `fn step_${i}_${l}(value: u64) -> u64 { value * ${l} + ${i} }`
        : lang === "bash"
          ? `grep -rn "needle ${i}" src/ | head -n ${l + 1}`
          : lang === "json"
            ? `{ "item": ${i}, "line": ${l}, "name": "entry-${l}" }`
            : `const value${l}: number = compute(${i}, "${l}") ?? ${l * 2};`,
  ).join("\n");
  return "```" + lang + "\n" + body + "\n```";
}

function answer(i: number): string {
  const parts = [
    `### Step ${i}`,
    `Item **${i}** of the transcript changes \`module_${i % 37}.ts\` and explains why: the reader keeps the whole list in memory, ` +
      `so the [documentation](https://example.com/docs/${i}) says to page it in.`.repeat(1 + (i % 3)),
    codeBlock(i),
  ];
  if (i % 4 === 0) parts.push(`- first point of ${i}\n- second point with \`code\`\n- third point`);
  if (i % 7 === 0) parts.push(`| name | value |\n|---|---|\n| a | ${i} |\n| b | ${i * 2} |`);
  return parts.join("\n\n");
}

function items(): unknown[] {
  return Array.from({ length: itemCount }, (_, i) => ({
    item_id: `i${i}`,
    payload: i % 10 === 0 ? { type: "user_message", content: [{ type: "text", text: `Question ${i}: what does step ${i} change?` }] } : { type: "agent_message", content: [{ type: "text", text: answer(i) }] },
    streaming: false,
    started_at_ms: 1_700_000_000_000 + i * 1000,
    ended_at_ms: 1_700_000_000_000 + i * 1000 + 10,
  }));
}

function staticPage(): string {
  const escape = (t: string) => t.replace(/&/g, "&amp;").replace(/</g, "&lt;");
  const blocks = Array.from({ length: 2000 }, (_, i) => {
    const code = codeBlock(i).split("\n").slice(1, -1).join("\n");
    return `<div class="static-row"><h3>Step ${i}</h3><p>${escape(answer(i).split("\n\n")[1] ?? "")}</p><pre><code>${escape(code)}</code></pre></div>`;
  }).join("");
  return `<!doctype html><html><body style="margin:0"><div id="static-list" style="height:100vh;overflow:auto;font:15px sans-serif">${blocks}</div></body></html>`;
}

interface Figures {
  frames: number;
  p50: number;
  p95: number;
  p99: number;
  max: number;
  over16: number;
  distance: number;
  mounted: number;
  /** The list's own scroll corrections (a row above the view measured taller or shorter than
   * its estimate moves everything below it): how many, and their sum in px. */
  shifts: number;
  shifted: number;
  /** Answers that entered as plain text waiting for the worker's tree (drawn twice). */
  waited: number;
}

/** Scrolls the list by `step` px per frame for `frameCount` frames and returns the frame times. */
function scroll(page: Page, step: number, frameCount: number): Promise<Figures> {
  return page.evaluate(
    ({ step, frameCount }) =>
      new Promise<Figures>((done) => {
        const el = document.querySelector<HTMLElement>(".cx-chat-list, #static-list");
        if (!el) throw new Error("no transcript list");
        const times: number[] = [];
        const start = el.scrollTop;
        let shifts = 0;
        let shifted = 0;
        let waited = 0;
        const watch = new MutationObserver((changes) => {
          for (const c of changes)
            for (const n of c.addedNodes)
              if (n instanceof Element) waited += (n.matches(".cx-md-waiting") ? 1 : 0) + n.querySelectorAll(".cx-md-waiting").length;
        });
        watch.observe(el, { childList: true, subtree: true });
        const own = el.scrollBy.bind(el);
        el.scrollBy = ((a?: ScrollToOptions | number, b?: number) => {
          shifts += 1;
          shifted += Math.abs(typeof a === "number" ? (b ?? 0) : (a?.top ?? 0));
          if (typeof a === "number") own(a, b ?? 0);
          else own(a);
        }) as typeof el.scrollBy;
        let last = performance.now();
        let n = 0;
        const tick = (now: number) => {
          times.push(now - last);
          last = now;
          // Scrolled in a task once the frame is drawn: read or set in the animation callback,
          // scrollTop would lay out what the list's scroll handler had just drawn, a layout forced
          // by this driver that a wheel or a touch (scrolled by the compositor) never causes.
          setTimeout(() => {
            el.scrollTop += step;
          }, 0);
          n += 1;
          if (n < frameCount) requestAnimationFrame(tick);
          else {
            delete (el as Partial<Pick<HTMLElement, "scrollBy">>).scrollBy;
            watch.disconnect();
            const sorted = times.slice(1).sort((a, b) => a - b);
            const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0;
            done({
              frames: sorted.length,
              p50: at(0.5),
              p95: at(0.95),
              p99: at(0.99),
              max: sorted[sorted.length - 1] ?? 0,
              over16: sorted.filter((t) => t > 16).length,
              distance: Math.round(Math.abs(el.scrollTop - start)),
              mounted: el.querySelectorAll(".cx-row, .static-row").length,
              shifts,
              shifted: Math.round(shifted),
              waited,
            });
          }
        };
        requestAnimationFrame((now) => {
          last = now;
          requestAnimationFrame(tick);
        });
      }),
    { step, frameCount },
  );
}

const ms = (v: number) => `${v.toFixed(1)} ms`;

describe("transcript scrolling", () => {
  const { withPage } = browserSuite({ uncappedFrames: true });

  it(`scrolls ${itemCount} Markdown answers with code blocks`, async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "big", title: "Big chat", items: items() }], tail: itemCount } };
    await withPage({ bridge, viewport: { width: 1280, height: 900 } }, async (page) => {
      const t0 = Date.now();
      await page.locator(".cx-md-pre").first().waitFor({ timeout: 120_000 });
      const shownMs = Date.now() - t0;
      await page.locator(".cx-md-pre .hljs-keyword").first().waitFor();
      const total = await page.locator(".cx-chat-list").evaluate((el) => el.scrollHeight);
      const rows: string[] = [];
      const line = (label: string, f: Figures) =>
        `  ${label.padEnd(40)} frames ${String(f.frames).padStart(4)}  p50 ${ms(f.p50).padStart(8)}  p95 ${ms(f.p95).padStart(8)}  ` +
        `p99 ${ms(f.p99).padStart(8)}  max ${ms(f.max).padStart(8)}  over 16 ms ${String(f.over16).padStart(3)}  ` +
        `scrolled ${f.distance} px, ${f.mounted} rows in the page, ${f.shifts} corrections (${f.shifted} px), ${f.waited} drawn plain first`;
      // Up from the end (new rows render as they come in), down again over the same rows, and up
      // once more.
      for (const [label, step, frames] of [
        ["slow up (wheel ticks, 40 px/frame)", -40, 600],
        ["fast up (fling, 240 px/frame)", -240, 600],
        ["fast down (fling, 240 px/frame)", 240, 600],
        ["slow down (40 px/frame)", 40, 600],
        // Over the rows of the fast fling up once more, now measured and parsed.
        ["fast up again (fling, 240 px/frame)", -240, 600],
      ] as const) {
        // BENCH_TRACE=1 adds where the main thread's time went; BENCH_PROFILE=1 the busiest functions.
        const run = () => scroll(page, step, frames);
        if (process.env.BENCH_TRACE) {
          const { result, text } = await traced(page, run);
          rows.push(line(label, result), text);
        } else if (process.env.BENCH_PROFILE) {
          const { result, text } = await profiled(page, run);
          rows.push(line(label, result), text);
        } else rows.push(line(label, await run()));
      }
      const mounted = await page.locator(".cx-row").count();
      // Baseline in the same browser: the same scrolls over a static page of plain paragraphs and
      // code blocks (nothing rendered while scrolling), to tell the machine's share from ours.
      const plain = await page.context().newPage();
      await plain.setContent(staticPage(), { waitUntil: "load" });
      const baseline: string[] = [];
      for (const [label, step] of [["baseline slow (static page, 40 px/frame)", 40], ["baseline fast (static page, 240 px/frame)", 240]] as const) {
        baseline.push(line(label, await scroll(plain, step, 600)));
      }
      await plain.close();
      console.log(
        [
          `transcript scroll benchmark: ${itemCount} items (Markdown with code blocks), shown ${shownMs} ms after the first code block was awaited, ` +
            `list ${total} px high at the start, viewport 1280x900, headless Chromium, frames uncapped`,
          ...rows,
          ...baseline,
        ].join("\n"),
      );
      // Not a timing check: only that the list is virtualised (a few dozen rows in the page).
      expect(mounted).toBeLessThan(200);
    }, async (page) => {
      await page.addInitScript(() =>
        sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "chat", hostId: "local", sessionId: "big" }], index: 0 })),
      );
    });
  }, 300_000);
});
