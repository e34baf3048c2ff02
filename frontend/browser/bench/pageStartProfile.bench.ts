// Where the page's start-up spends the main thread: a CPU profile from navigation to the first
// screen drawn (as pageStart.bench.ts marks it), summed by script file and by function (own
// time, and time including what it calls), with the files fetched by then. Prints figures;
// asserts none of them. Build with `npx vite build --minify false` first for readable names.
//   npm run bench:start:profile   (in frontend/; BENCH_RUNS=n, BENCH_TREE=ms prints the call
//   tree of the first run down to calls of that many ms)
import { describe, expect, it } from "vitest";
import type { CDPSession } from "playwright-core";
import { browserSuite } from "../harness";

interface ProfileNode {
  id: number;
  callFrame: { functionName: string; url: string; lineNumber: number };
  children?: number[];
}
interface Profile {
  nodes: ProfileNode[];
  samples: number[];
  timeDeltas: number[];
}

const runs = Number(process.env.BENCH_RUNS ?? 5);
const treeMs = process.env.BENCH_TREE === undefined ? null : Number(process.env.BENCH_TREE);

const fileOf = (n: ProfileNode) => n.callFrame.url.replace(/^.*\//, "");
const nameOf = (n: ProfileNode) => `${n.callFrame.functionName || "(anonymous)"} ${fileOf(n)}:${n.callFrame.lineNumber}`;
const add = (m: Map<string, number>, k: string, v: number) => m.set(k, (m.get(k) ?? 0) + v);

describe("page start-up profile", () => {
  const { withPage } = browserSuite();

  it("profiles the main thread up to the first screen", async () => {
    const ownByFile = new Map<string, number>();
    const ownByFunction = new Map<string, number>();
    const withCallees = new Map<string, number>();
    let fetched: string[] = [];
    for (let i = 0; i < runs; i += 1) {
      let cdp: CDPSession | null = null;
      let drawn: () => void = () => {};
      const atFirstScreen = new Promise<void>((resolve) => (drawn = resolve));
      const requests: string[] = [];
      await withPage({ viewport: { width: 1280, height: 900 } }, async () => {
        await atFirstScreen;
        const { profile } = (await cdp!.send("Profiler.stop")) as { profile: Profile };
        await cdp!.detach();
        const own = new Map<number, number>();
        profile.samples.forEach((id, k) => own.set(id, (own.get(id) ?? 0) + (profile.timeDeltas[k] ?? 0) / 1000));
        const byId = new Map(profile.nodes.map((n) => [n.id, n]));
        const total = new Map<number, number>();
        const totalOf = (n: ProfileNode): number => {
          const t = (own.get(n.id) ?? 0) + (n.children ?? []).reduce((s, c) => s + totalOf(byId.get(c)!), 0);
          total.set(n.id, t);
          return t;
        };
        const root = profile.nodes[0]!;
        totalOf(root);
        // A function's time with its callees counts once where it recurses.
        const walk = (n: ProfileNode, onStack: ReadonlySet<string>) => {
          const name = nameOf(n);
          if (!onStack.has(name)) add(withCallees, name, (total.get(n.id) ?? 0) / runs);
          const next = new Set(onStack).add(name);
          for (const c of n.children ?? []) walk(byId.get(c)!, next);
        };
        walk(root, new Set());
        for (const n of profile.nodes) {
          const t = (own.get(n.id) ?? 0) / runs;
          add(ownByFile, fileOf(n) || `(${n.callFrame.functionName || "native"})`, t);
          add(ownByFunction, nameOf(n), t);
        }
        if (i === 0 && treeMs !== null) {
          const lines: string[] = [];
          const print = (n: ProfileNode, depth: number) => {
            const t = total.get(n.id) ?? 0;
            if (t < treeMs) return;
            lines.push(`${"  ".repeat(depth)}${t.toFixed(1)} ${nameOf(n)}`);
            for (const c of n.children ?? []) print(byId.get(c)!, depth + 1);
          };
          print(root, 0);
          console.log(`call tree of the first run (ms with callees):\n${lines.join("\n")}`);
        }
        fetched = requests;
      }, async (page) => {
        page.on("request", (r) => requests.push(r.url().replace(/^.*\//, "")));
        const session = await page.context().newCDPSession(page);
        cdp = session;
        await session.send("Profiler.enable");
        await session.send("Profiler.setSamplingInterval", { interval: 100 });
        await session.send("Profiler.start");
        await page.exposeFunction("__firstScreenDrawn", () => drawn());
        await page.addInitScript(() => {
          const w = window as unknown as { __firstScreenDrawn: () => void };
          const watch = new MutationObserver(() => {
            if (!document.querySelector(".cx-screen")) return;
            watch.disconnect();
            requestAnimationFrame(() => requestAnimationFrame(() => w.__firstScreenDrawn()));
          });
          watch.observe(document, { childList: true, subtree: true });
        });
      });
    }
    const top = (m: Map<string, number>, n: number) =>
      [...m]
        .filter(([k]) => !k.startsWith("(idle)"))
        .sort((a, b) => b[1] - a[1])
        .slice(0, n)
        .map(([k, v]) => `  ${v.toFixed(1).padStart(7)} ms  ${k}`)
        .join("\n");
    console.log(
      `page start-up profile (means of ${runs} fresh contexts, headless Chromium, fake native side, viewport 1280x900)\n` +
        `own time by file:\n${top(ownByFile, 20)}\nown time by function:\n${top(ownByFunction, 40)}\n` +
        `time with callees by function:\n${top(withCallees, 60)}\nfetched before the first screen:\n  ${fetched.join("\n  ")}`,
    );
    expect(fetched.length).toBeGreaterThan(0);
  }, 300_000);
});
