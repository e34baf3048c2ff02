// Where the page's main thread spends a scroll: a Chromium trace of the run, its events' own
// times (children subtracted) summed into script, garbage collection, style, layout, paint and
// other, per frame on average and inside the long tasks (over 12 ms) that make the slow frames;
// with the CPU of all the page's threads beside it (raster and the worker share the cores).
import type { Page } from "playwright-core";

interface TraceEvent {
  name: string;
  ph: string;
  ts: number;
  dur?: number;
  /** Thread (CPU) time, which other programs on the machine do not stretch. */
  tdur?: number;
  pid: number;
  tid: number;
  args?: { name?: string; beginData?: { stackTrace?: { functionName: string; url: string; lineNumber: number }[] } };
}

const buckets = ["script", "gc", "style", "layout", "paint", "other"] as const;
type Bucket = (typeof buckets)[number];
export type Breakdown = Record<Bucket, number>;

function bucketOf(name: string): Bucket {
  if (/GC|Scavenge|MarkCompact|Sweep/i.test(name)) return "gc";
  if (/^(FunctionCall|EvaluateScript|FireAnimationFrame|TimerFire|EventDispatch|RunMicrotasks|FireIdleCallback|v8\.|V8\.|ResizeObserver|IntersectionObserver|HandlePostMessage)/.test(name))
    return "script";
  if (/UpdateLayoutTree|RecalculateStyles|recalcStyle|StyleSheet|StyleRecalc|Style\./.test(name)) return "style";
  if (/Layout|Shape|InlineNode|LayoutShift/.test(name)) return "layout";
  if (/Paint|Layerize|UpdateLayer|Composit|[Cc]ommit|Decode|Raster/.test(name)) return "paint";
  return "other";
}

const empty = (): Breakdown => ({ script: 0, gc: 0, style: 0, layout: 0, paint: 0, other: 0 });

/** The breakdown of the page's main thread (the renderer thread with most events) over a trace. */
export function breakdown(
  events: readonly TraceEvent[], frames: number,
): {
  perFrame: Breakdown; longTasks: Breakdown; longCount: number; otherNames: string; cpuPerFrame: number; rendererCpuPerFrame: number;
  /** The layouts that script forced (a layout inside a script event): how many, their time and
   * the script lines that asked for the most of them. */
  forced: { count: number; ms: number; by: string };
} {
  const mains = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
  const counts = new Map<string, number>();
  for (const e of events) if (e.ph === "X" && mains.has(`${e.pid}:${e.tid}`)) counts.set(`${e.pid}:${e.tid}`, (counts.get(`${e.pid}:${e.tid}`) ?? 0) + 1);
  const main = [...counts.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
  const own = events
    .filter((e) => e.ph === "X" && `${e.pid}:${e.tid}` === main && (e.dur ?? 0) > 0)
    .sort((a, b) => a.ts - b.ts || (b.dur ?? 0) - (a.dur ?? 0));
  const all = empty();
  const long = empty();
  let longCount = 0;
  let cpu = 0;
  const others = new Map<string, number>();
  // A stack of open events; each one's own time is its duration minus its children's.
  const stack: { e: TraceEvent; end: number; children: number; inLong: boolean; inScript: boolean }[] = [];
  const forced = { count: 0, ms: 0 };
  const forcedBy = new Map<string, number>();
  const close = (upTo: number) => {
    while (stack.length > 0 && (stack[stack.length - 1]?.end ?? 0) <= upTo) {
      const top = stack.pop()!;
      const self = (top.e.dur ?? 0) - top.children;
      const b = bucketOf(top.e.name);
      all[b] += self / 1000;
      if (top.inLong) long[b] += self / 1000;
      if (b === "other") others.set(top.e.name, (others.get(top.e.name) ?? 0) + self / 1000);
      const parent = stack[stack.length - 1];
      if (parent) parent.children += top.e.dur ?? 0;
    }
  };
  for (const e of own) {
    close(e.ts);
    const topLevel = stack.length === 0;
    const inLong = topLevel ? (e.dur ?? 0) > 12_000 : (stack[0]?.inLong ?? false);
    if (topLevel && inLong) longCount += 1;
    if (topLevel) cpu += (e.tdur ?? 0) / 1000;
    const parent = stack[stack.length - 1];
    const inScript = parent !== undefined && (parent.inScript || bucketOf(parent.e.name) === "script");
    if (inScript && e.name === "Layout") {
      forced.count += 1;
      forced.ms += (e.dur ?? 0) / 1000;
      const f = e.args?.beginData?.stackTrace?.[0];
      const at = f ? `${f.functionName || "(anonymous)"} ${f.url.split("/").pop() ?? ""}:${f.lineNumber + 1}` : "(no stack)";
      forcedBy.set(at, (forcedBy.get(at) ?? 0) + 1);
    }
    stack.push({ e, end: e.ts + (e.dur ?? 0), children: 0, inLong, inScript });
  }
  close(Number.POSITIVE_INFINITY);
  // The CPU of all the page's threads (compositor, raster, worker too): the top-level events'
  // thread times on each thread of the main thread's process.
  const pid = main?.split(":")[0];
  let rendererCpu = 0;
  const openUntil = new Map<string, number>();
  for (const e of [...events].filter((x) => x.ph === "X" && String(x.pid) === pid && x.tdur !== undefined).sort((a, b) => a.ts - b.ts)) {
    const t = String(e.tid);
    if ((openUntil.get(t) ?? -1) > e.ts) continue;
    openUntil.set(t, e.ts + (e.dur ?? 0));
    rendererCpu += (e.tdur ?? 0) / 1000;
  }
  const perFrame = empty();
  for (const b of buckets) perFrame[b] = all[b] / Math.max(1, frames);
  const otherNames = [...others.entries()].sort((a, b) => b[1] - a[1]).slice(0, 6).map(([n, v]) => `${n} ${v.toFixed(0)}`).join(", ");
  const by = [...forcedBy.entries()].sort((a, b) => b[1] - a[1]).slice(0, 4).map(([at, n]) => `${n} from ${at}`).join("; ");
  return {
    perFrame, longTasks: long, longCount, otherNames, cpuPerFrame: cpu / Math.max(1, frames), rendererCpuPerFrame: rendererCpu / Math.max(1, frames),
    forced: { ...forced, by },
  };
}

// The timeline's stacks name the script line that forced each layout.
const categories = ["disabled-by-default-devtools.timeline.stack", "devtools.timeline", "disabled-by-default-devtools.timeline", "v8", "blink", "cc", "toplevel"];

/** Runs `work` under a trace of the page and gives its main thread's breakdown. */
export async function traced<T extends { frames: number }>(page: Page, work: () => Promise<T>): Promise<{ result: T; text: string }> {
  const browser = page.context().browser();
  if (!browser) throw new Error("no browser to trace");
  await browser.startTracing(page, { categories });
  const result = await work();
  const buffer = await browser.stopTracing();
  const parsed = JSON.parse(buffer.toString("utf8")) as { traceEvents: TraceEvent[] } | TraceEvent[];
  const b = breakdown(Array.isArray(parsed) ? parsed : parsed.traceEvents, result.frames);
  const fmt = (x: Breakdown) => buckets.map((k) => `${k} ${x[k].toFixed(1)}`).join(", ");
  return { result, text: `    main thread per frame (ms): ${fmt(b.perFrame)}; its CPU time ${b.cpuPerFrame.toFixed(1)}, all the page's threads ${b.rendererCpuPerFrame.toFixed(1)}\n    in ${b.longCount} long tasks (ms total): ${fmt(b.longTasks)}\n    layouts forced by script: ${b.forced.count}, ${b.forced.ms.toFixed(0)} ms (${b.forced.by})\n    most of other (ms total): ${b.otherNames}` };
}

const pseudoNodes = new Set(["(program)", "(idle)", "(garbage collector)", "(root)"]);

interface ProfileNode {
  id: number;
  callFrame: { functionName: string; url: string; lineNumber: number };
  children?: number[];
}

/** Runs `work` under the script profiler and gives the functions with the most own time, each
 * with its two busiest callers (build the page unminified to read their names). */
export async function profiled<T>(page: Page, work: () => Promise<T>, top = 25): Promise<{ result: T; text: string }> {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  await cdp.send("Profiler.start");
  const result = await work();
  const { profile } = (await cdp.send("Profiler.stop")) as unknown as { profile: { nodes: ProfileNode[]; samples: number[]; timeDeltas: number[] } };
  await cdp.detach();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parentOf = new Map<number, number>();
  for (const n of profile.nodes) for (const c of n.children ?? []) parentOf.set(c, n.id);
  const name = (id: number | undefined) => {
    const f = id === undefined ? undefined : byId.get(id)?.callFrame;
    return f ? `${f.functionName || "(anonymous)"} ${f.url.split("/").pop() ?? ""}:${f.lineNumber + 1}` : "";
  };
  const self = new Map<string, number>();
  // Who calls each function, two frames up, for the busiest ones.
  const callers = new Map<string, Map<string, number>>();
  profile.samples.forEach((id, i) => {
    const key = name(id);
    if (key === "") return;
    const ms = (profile.timeDeltas[i] ?? 0) / 1000;
    self.set(key, (self.get(key) ?? 0) + ms);
    const up = parentOf.get(id);
    const via = `${name(up)} < ${name(up === undefined ? undefined : parentOf.get(up))}`;
    const byCaller = callers.get(key) ?? new Map<string, number>();
    byCaller.set(via, (byCaller.get(via) ?? 0) + ms);
    callers.set(key, byCaller);
  });
  const rows = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, top);
  const from = (k: string) =>
    [...(callers.get(k) ?? new Map<string, number>()).entries()].sort((a, b) => b[1] - a[1]).slice(0, 2).map(([c, ms]) => `${ms.toFixed(0)} ms from ${c}`).join("; ");
  // The profiler's own nodes have no callers worth showing; "(anonymous)" functions do.
  const pseudo = (k: string) => pseudoNodes.has(k.slice(0, k.lastIndexOf(" ")));
  return { result, text: rows.map(([k, ms]) => `    ${ms.toFixed(0).padStart(6)} ms  ${k}${pseudo(k) ? "" : `   [${from(k)}]`}`).join("\n") };
}
