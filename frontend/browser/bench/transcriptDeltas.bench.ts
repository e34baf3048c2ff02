// Benchmark (printed, never asserted): streamed deltas into a transcript of 100 and of 10,000
// entries in headless Chromium; the work per delta should not grow with the transcript.
//   npm run bench:transcript
import { describe, it } from "vitest";
import { launch } from "../harness";
import { classicScript } from "../pageBuild";

const deltas = 1000;
const rounds = 7;

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)] ?? 0;
};

describe("transcript deltas", () => {
  it("prints the time per streamed delta at 100 and at 10,000 entries", async () => {
    const script = await classicScript("browser/bench/transcriptDeltasInPage.ts", "palvBench", true);
    const { browser, close } = await launch();
    try {
      const page = await browser.newPage();
      await page.addScriptTag({ content: script });
      const run = (n: number) =>
        page.evaluate(
          ([entries, count]) =>
            (window as unknown as { palvBench: { runDeltas(e: number, d: number): { entries: number; blocks: number; perDeltaUs: number } } })
              .palvBench.runDeltas(entries as number, count as number),
          [n, deltas],
        );
      await run(100); // warm-up: the JIT settles before anything is measured
      await run(10_000);
      const figures = new Map<number, { entries: number; blocks: number; runs: number[] }>();
      for (let r = 0; r < rounds; r += 1) {
        for (const n of [100, 10_000]) {
          const got = await run(n);
          const f = figures.get(n) ?? { entries: got.entries, blocks: got.blocks, runs: [] };
          f.runs.push(got.perDeltaUs);
          figures.set(n, f);
        }
      }
      const small = figures.get(100)!;
      const large = figures.get(10_000)!;
      const line = (f: typeof small) =>
        `${f.entries} entries (${f.blocks} blocks): median ${median(f.runs).toFixed(1)} us, best ${Math.min(...f.runs).toFixed(1)} us per delta`;
      console.log(`transcript deltas (${deltas} deltas per round, ${rounds} rounds; reducer, display blocks, rows and waiting approvals)`);
      console.log(`  ${line(small)}`);
      console.log(`  ${line(large)}`);
      console.log(
        `  ratio 10,000 / 100: median ${(median(large.runs) / median(small.runs)).toFixed(2)}, best ${(Math.min(...large.runs) / Math.min(...small.runs)).toFixed(2)}`,
      );
    } finally {
      await close();
    }
  });
});
