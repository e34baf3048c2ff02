// The 30-day usage chart of the Agents tab: the window, the day buckets, the series per grouping,
// their colour slots, the axis and the figures' texts.

const chartDays = 30;

export interface SummaryRow {
  day_ms: number;
  agent_id: string;
  model: string | null;
  tokens: number;
  cost_usd: number | null;
  cost_is_estimate: boolean;
  input_tokens: number | null;
  cache_read_tokens: number | null;
  cache_write_tokens: number | null;
  output_tokens: number | null;
}

export const tokenTypes = [
  { key: "input_tokens", label: "Uncached input" },
  { key: "cache_read_tokens", label: "Cache read" },
  { key: "cache_write_tokens", label: "Cache write" },
  { key: "output_tokens", label: "Output" },
] as const;
type TokenTypeKey = (typeof tokenTypes)[number]["key"];

/** From local midnight 29 days before today; the offset is minutes east of UTC. */
export function chartWindow(nowMs: number): { fromMs: number; toMs: number; utcOffsetMin: number; dayStarts: number[] } {
  const now = new Date(nowMs);
  const dayStarts: number[] = [];
  for (let i = chartDays - 1; i >= 0; i -= 1) dayStarts.push(new Date(now.getFullYear(), now.getMonth(), now.getDate() - i).getTime());
  return { fromMs: dayStarts[0] ?? nowMs, toMs: nowMs + 60_000, utcOffsetMin: -now.getTimezoneOffset(), dayStarts };
}

interface Segment {
  series: string;
  value: number;
}

interface DayBucket {
  startMs: number;
  tokens: number;
  cost: number | null;
  estimate: boolean;
  byAgent: Map<string, { tokens: number; cost: number | null }>;
  byModel: Map<string, { agent: string; model: string | null; tokens: number; cost: number | null }>;
  types: Record<TokenTypeKey, number>;
}

const addCost = (a: number | null, b: number | null) => (b === null ? a : (a ?? 0) + b);

export function bucketRows(rows: readonly SummaryRow[], dayStarts: readonly number[]): DayBucket[] {
  const buckets = dayStarts.map(
    (startMs): DayBucket => ({
      startMs, tokens: 0, cost: null, estimate: false, byAgent: new Map(), byModel: new Map(),
      types: { input_tokens: 0, cache_read_tokens: 0, cache_write_tokens: 0, output_tokens: 0 },
    }),
  );
  const at = new Map(dayStarts.map((d, i) => [d, i]));
  for (const r of rows) {
    const b = buckets[at.get(r.day_ms) ?? -1];
    if (!b) continue;
    b.tokens += r.tokens;
    b.cost = addCost(b.cost, r.cost_usd);
    b.estimate ||= r.cost_usd !== null && r.cost_is_estimate;
    const a = b.byAgent.get(r.agent_id) ?? { tokens: 0, cost: null };
    b.byAgent.set(r.agent_id, { tokens: a.tokens + r.tokens, cost: addCost(a.cost, r.cost_usd) });
    const mk = `${r.agent_id}\u0000${r.model ?? ""}`;
    const m = b.byModel.get(mk) ?? { agent: r.agent_id, model: r.model, tokens: 0, cost: null };
    b.byModel.set(mk, { ...m, tokens: m.tokens + r.tokens, cost: addCost(m.cost, r.cost_usd) });
    for (const t of tokenTypes) b.types[t.key] += r[t.key] ?? 0;
  }
  return buckets;
}

/** Colour slots 1–5 for the agents (ordered by tokens): an agent listed among the first five of
 * the machines' agents keeps its place, others take the lowest free slot; 6 and above are "other". */
export function agentSlots(byTokens: readonly string[], listed: readonly string[]): Map<string, number> {
  const out = new Map<string, number>();
  const taken = new Set<number>();
  for (const a of byTokens) {
    const pos = listed.indexOf(a);
    if (pos >= 0 && pos < 5 && !taken.has(pos + 1)) {
      out.set(a, pos + 1);
      taken.add(pos + 1);
    }
  }
  for (const a of byTokens) {
    if (out.has(a)) continue;
    let slot = 1;
    while (taken.has(slot)) slot += 1;
    out.set(a, slot);
    taken.add(slot);
  }
  return out;
}

const slotColour = (slot: number) => (slot <= 5 ? `var(--cx-series-${slot})` : "var(--cx-series-other)");

/** The next value of 1, 2, 2.5, 5 or 10 times a power of ten at or above the largest day. */
export function niceTop(max: number): number {
  if (!(max > 0)) return 1;
  const p = 10 ** Math.floor(Math.log10(max));
  for (const f of [1, 2, 2.5, 5, 10]) if (f * p >= max * (1 - 1e-12)) return f * p;
  return 10 * p;
}

const trim = (n: number) => String(Number(n.toFixed(2)));

/** Tokens in k, M or B with trailing zeros removed. */
export function tokenText(n: number): string {
  if (n >= 1e9) return `${trim(n / 1e9)}B`;
  if (n >= 1e6) return `${trim(n / 1e6)}M`;
  if (n >= 1e3) return `${trim(n / 1e3)}k`;
  return trim(n);
}

/** Whole dollars from 10, else up to two decimals. */
export const costText = (usd: number): string => (usd >= 10 ? `$${Math.round(usd)}` : `$${trim(usd)}`);

export type ChartShow = "tokens" | "cost";
export type ChartGroup = "model" | "agent" | "type";

interface Series {
  id: string;
  label: string;
  colour: string;
}

interface ChartData {
  series: Series[];
  /** Per day, the segments in series order (zero values left out). */
  days: Array<{ startMs: number; segments: Segment[]; total: number }>;
  max: number;
}

const otherModels = "Other models";

export function chartData(
  buckets: readonly DayBucket[],
  show: ChartShow,
  group: ChartGroup,
  names: { agent: (id: string) => string; model: (agent: string, model: string | null) => string; slots: Map<string, number> },
): ChartData {
  const value = (x: { tokens: number; cost: number | null }) => (show === "tokens" ? x.tokens : (x.cost ?? 0));
  // Cost by token type is not reported; it shows by agent.
  const g: ChartGroup = show === "cost" && group === "type" ? "agent" : group;
  let series: Series[];
  let segmentsOf: (b: DayBucket) => Segment[];
  if (g === "type") {
    series = tokenTypes.map((t, i) => ({ id: t.key, label: t.label, colour: slotColour(i + 1) }));
    segmentsOf = (b) => tokenTypes.map((t) => ({ series: t.key, value: b.types[t.key] }));
  } else if (g === "agent") {
    const totals = new Map<string, number>();
    for (const b of buckets) for (const [a, x] of b.byAgent) totals.set(a, (totals.get(a) ?? 0) + value(x));
    const ids = [...totals.keys()].sort((a, b) => (totals.get(b) ?? 0) - (totals.get(a) ?? 0));
    series = ids.map((id) => ({ id, label: names.agent(id), colour: slotColour(names.slots.get(id) ?? 6) }));
    segmentsOf = (b) => ids.map((id) => ({ series: id, value: value(b.byAgent.get(id) ?? { tokens: 0, cost: 0 }) }));
  } else {
    const totals = new Map<string, { agent: string; model: string | null; v: number }>();
    for (const b of buckets) {
      for (const [k, x] of b.byModel) {
        const t = totals.get(k) ?? { agent: x.agent, model: x.model, v: 0 };
        totals.set(k, { ...t, v: t.v + value(x) });
      }
    }
    const ranked = [...totals.entries()].filter(([, t]) => t.v > 0).sort((a, b) => b[1].v - a[1].v);
    const kept = ranked.slice(0, 5);
    const keptIds = new Set(kept.map(([k]) => k));
    series = kept.map(([k, t], i) => ({ id: k, label: names.model(t.agent, t.model), colour: slotColour(i + 1) }));
    if (ranked.length > 5) series.push({ id: otherModels, label: otherModels, colour: slotColour(6) });
    segmentsOf = (b) => {
      const segs = kept.map(([k]) => ({ series: k, value: value(b.byModel.get(k) ?? { tokens: 0, cost: 0 }) }));
      let rest = 0;
      for (const [k, x] of b.byModel) if (!keptIds.has(k)) rest += value(x);
      if (ranked.length > 5) segs.push({ series: otherModels, value: rest });
      return segs;
    };
  }
  const days = buckets.map((b) => {
    const segments = segmentsOf(b).filter((s) => s.value > 0);
    return { startMs: b.startMs, segments, total: segments.reduce((a, s) => a + s.value, 0) };
  });
  const withValue = new Set(days.flatMap((d) => d.segments.map((s) => s.series)));
  return { series: series.filter((s) => withValue.has(s.id)), days, max: Math.max(0, ...days.map((d) => d.total)) };
}

/** A model's series label: the agent's name and the model's, the agent's left out when the
 * model's name already starts with it ("Echo" and "Echo" make "Echo", not "Echo Echo"). */
export function modelSeriesLabel(agent: string, model: string): string {
  const a = agent.trim();
  const m = model.trim();
  if (a === "" || m.toLowerCase() === a.toLowerCase() || m.toLowerCase().startsWith(`${a.toLowerCase()} `)) return m || a;
  return `${a} ${m}`;
}

/** Indices of the labelled days: every 7th counting back from the last. */
export function labelledDays(count: number): number[] {
  const out: number[] = [];
  for (let i = count - 1; i >= 0; i -= 7) out.unshift(i);
  return out;
}

/** A day's accessible name: its date, tokens and cost. */
export function dayLabel(date: string, tokens: number, cost: number | null): string {
  return `${date}: ${tokens.toLocaleString("en-US")} tokens, ${cost === null ? "cost unavailable" : `${cost.toFixed(2)} USD`}`;
}

/** "Not counted: …" for agents that have chats on covered machines but report no token usage. */
export function notCountedNote(names: readonly string[]): string | null {
  if (names.length === 0) return null;
  return `Not counted: ${names.join(", ")} — ${names.length === 1 ? "it doesn't" : "they don't"} report token usage to the gateway.`;
}

export const estimateNote =
  "A cost marked ~ is the agent's own estimate at API list prices, not a bill. On a subscription, the limit windows above are what counts.";

