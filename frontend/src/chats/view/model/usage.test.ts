import { describe, expect, it } from "vitest";
import { resetsIn, usageTable } from "./usage";

describe("usage table", () => {
  it("categories adding up to more than the total show the note and a zero unattributed part", () => {
    const t = usageTable({ total_tokens: 100, input_tokens: 80, cache_read_tokens: 30, cache_write_tokens: 0, output_tokens: 10 });
    expect(t.rows.map((r) => [r.label, r.tokens])).toEqual([
      ["Uncached input", 80], ["Cache read", 30], ["Cache write", 0], ["Output", 10], ["Total", 100],
    ]);
    expect(t.notes).toEqual(["Breakdown where reported; — means unavailable.", "Reported categories exceed the token total. Totals are shown as reported."]);
    expect(t.showCost).toBe(false);
  });

  it.each([
    { name: "complete by the sum", u: { total_tokens: 10, input_tokens: 4, cache_read_tokens: 3, cache_write_tokens: 2, output_tokens: 1 }, notes: [], rows: 5 },
    { name: "complete by the gateway's word", u: { total_tokens: 10, input_tokens: 4, token_breakdown_complete: true }, notes: [], rows: 6 },
    { name: "an unattributed rest", u: { total_tokens: 50, input_tokens: 10, output_tokens: 5 }, notes: ["Breakdown where reported; — means unavailable."], rows: 6 },
    { name: "negative and non-finite values are unknown", u: { total_tokens: -1, input_tokens: Number.NaN }, notes: [], rows: 5 },
    { name: "costs over the total", u: { cost_usd: 0.5, token_costs: { input: 0.4, output: 0.2 }, token_breakdown_complete: true }, notes: ["Reported categories exceed the cost total. Totals are shown as reported."], rows: 5 },
    { name: "a tiny cost difference counts as none", u: { cost_usd: 0.3, token_costs: { input: 0.1, output: 0.2 }, token_breakdown_complete: true }, notes: [], rows: 5 },
  ])("$name", ({ u, notes, rows }) => {
    const t = usageTable(u);
    expect(t.notes).toEqual(notes);
    expect(t.rows).toHaveLength(rows);
  });

  it.each([
    [0, "now"], [-5, "now"], [30_000, "<1m"], [5 * 60_000, "5m"], [(2 * 60 + 3) * 60_000, "2h 3m"], [(4 * 24 + 1) * 3_600_000, "4d 1h"],
  ])("resets in %d ms → %s", (ms, out) => expect(resetsIn(ms, 0)).toBe(out));
});
