// The chat's token and cost table: categories, the unattributed rest and the notes.

export interface UsageRecord {
  total_tokens?: unknown;
  input_tokens?: unknown;
  cache_read_tokens?: unknown;
  cache_write_tokens?: unknown;
  output_tokens?: unknown;
  token_costs?: unknown;
  cost_usd?: unknown;
  token_breakdown_complete?: unknown;
}

const usageCategories = [
  { key: "input", label: "Uncached input" },
  { key: "cache_read", label: "Cache read" },
  { key: "cache_write", label: "Cache write" },
  { key: "output", label: "Output" },
] as const;

interface UsageRow {
  label: string;
  tokens: number | null;
  cost: number | null;
}

interface UsageTable {
  rows: UsageRow[];
  showCost: boolean;
  notes: string[];
}

const known = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);

function sum(values: Array<number | null>): number | null {
  const k = values.filter((v): v is number => v !== null);
  return k.length === 0 ? null : k.reduce((a, b) => a + b, 0);
}

/** The table rows (categories, the unattributed part when totals exceed them, the total) and its notes. */
export function usageTable(u: UsageRecord): UsageTable {
  const costs = typeof u.token_costs === "object" && u.token_costs !== null ? (u.token_costs as Record<string, unknown>) : {};
  const cats = usageCategories.map((c) => ({
    label: c.label,
    tokens: known((u as Record<string, unknown>)[`${c.key}_tokens`]),
    cost: known(costs[c.key]),
  }));
  const totalTokens = known(u.total_tokens);
  const totalCost = known(u.cost_usd);
  const tokenSum = sum(cats.map((c) => c.tokens));
  const costSum = sum(cats.map((c) => c.cost));
  const restTokens = totalTokens !== null ? Math.max(0, totalTokens - (tokenSum ?? 0)) : null;
  let restCost = totalCost !== null ? totalCost - (costSum ?? 0) : null;
  if (restCost !== null && restCost < 1e-9) restCost = 0;
  const rows: UsageRow[] = [...cats];
  if ((restTokens ?? 0) > 0 || (restCost ?? 0) > 0) rows.push({ label: "Unattributed", tokens: restTokens, cost: restCost });
  rows.push({ label: "Total", tokens: totalTokens, cost: totalCost });
  const complete =
    u.token_breakdown_complete === true || (cats.every((c) => c.tokens !== null) && totalTokens !== null && tokenSum === totalTokens);
  const notes: string[] = [];
  if (!complete && (totalTokens !== null || totalCost !== null)) notes.push("Breakdown where reported; — means unavailable.");
  const overTokens = totalTokens !== null && tokenSum !== null && tokenSum > totalTokens;
  const overCost = totalCost !== null && costSum !== null && costSum - totalCost > 1e-9;
  if (overTokens || overCost) {
    const what = overTokens && overCost ? "token and cost totals" : overTokens ? "token total" : "cost total";
    notes.push(`Reported categories exceed the ${what}. Totals are shown as reported.`);
  }
  return { rows, showCost: rows.some((r) => r.cost !== null), notes };
}

/** Time left until a limit resets: "now", "<1m", "5m", "2h 3m", "4d 1h". */
export function resetsIn(atMs: number, now: number): string {
  const ms = atMs - now;
  if (ms <= 0) return "now";
  const m = Math.floor(ms / 60_000);
  if (m < 1) return "<1m";
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ${m % 60}m`;
  return `${Math.floor(h / 24)}d ${h % 24}h`;
}
