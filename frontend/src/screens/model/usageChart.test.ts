import { describe, expect, it } from "vitest";
import { usageSummary } from "../../gateway/api/usage";
import {
  agentSlots, bucketRows, chartData, chartWindow, costText, labelledDays, modelSeriesLabel, niceTop, notCountedNote, tokenText, type SummaryRow,
} from "./usageChart";

const row = (o: Partial<SummaryRow>): SummaryRow => ({
  day_ms: 0, agent_id: "a", model: null, tokens: 0, cost_usd: null, cost_is_estimate: false,
  input_tokens: null, cache_read_tokens: null, cache_write_tokens: null, output_tokens: null, ...o,
});
const names = { agent: (id: string) => id.toUpperCase(), model: (a: string, m: string | null) => `${a}/${m ?? "-"}`, slots: new Map<string, number>() };

describe("the usage chart's figures", () => {
  it.each([
    [0, 1], [0.7, 1], [1, 1], [1.2, 2], [2.1, 2.5], [3, 5], [7, 10], [12_000, 20_000], [250_001, 500_000],
  ])("the axis over a largest day of %d tops at %d", (max, top) => expect(niceTop(max)).toBeCloseTo(top));

  it.each([
    [0, "0"], [950, "950"], [1500, "1.5k"], [2_000_000, "2M"], [2_250_000, "2.25M"], [3e9, "3B"],
  ])("%d tokens read %s", (n, want) => expect(tokenText(n)).toBe(want));

  it.each([[0.5, "$0.5"], [1.256, "$1.26"], [9.99, "$9.99"], [10.4, "$10"], [123.6, "$124"]])("$%d reads %s", (usd, want) =>
    expect(costText(usd)).toBe(want));

  it("the window holds 30 local days ending today, and every 7th day back from the last is labelled", () => {
    const now = new Date(2026, 2, 15, 13, 30).getTime();
    const w = chartWindow(now);
    expect(w.dayStarts).toHaveLength(30);
    expect(w.fromMs).toBe(new Date(2026, 1, 14).getTime());
    expect(w.dayStarts[29]).toBe(new Date(2026, 2, 15).getTime());
    expect(w.toMs).toBe(now + 60_000);
    expect(w.utcOffsetMin).toBe(-new Date(now).getTimezoneOffset());
    expect(labelledDays(30)).toEqual([1, 8, 15, 22, 29]);
  });

  it("agents among the first five listed keep their slot, the others take the lowest free one, the sixth is other", () => {
    const slots = agentSlots(["f", "b", "g", "a", "h", "i"], ["a", "b", "c", "d", "e", "f"]);
    expect(Object.fromEntries(slots)).toEqual({ b: 2, a: 1, f: 3, g: 4, h: 5, i: 6 });
  });
});

describe("the usage chart's series", () => {
  const days = [100, 200];
  it("buckets rows by their day, sums tokens, costs and types, and drops rows of other days", () => {
    const b = bucketRows(
      [
        row({ day_ms: 100, agent_id: "a", tokens: 10, cost_usd: 1, input_tokens: 4, output_tokens: 6 }),
        row({ day_ms: 100, agent_id: "b", tokens: 5, cost_usd: 0.5, cost_is_estimate: true }),
        row({ day_ms: 150, agent_id: "a", tokens: 99 }),
        row({ day_ms: 200, agent_id: "a", tokens: 3 }),
      ],
      days,
    );
    expect(b.map((x) => [x.tokens, x.cost, x.estimate])).toEqual([[15, 1.5, true], [3, null, false]]);
    expect(b[0]?.types.output_tokens).toBe(6);
  });

  it("by model keeps the five largest models and puts the rest under Other models; cost by token type shows by agent", () => {
    const rows = ["m1", "m2", "m3", "m4", "m5", "m6", "m7"].map((m, i) => row({ day_ms: 100, model: m, tokens: 70 - i * 10, cost_usd: 1 }));
    const byModel = chartData(bucketRows(rows, days), "tokens", "model", names);
    expect(byModel.series.map((s) => s.label)).toEqual(["a/m1", "a/m2", "a/m3", "a/m4", "a/m5", "Other models"]);
    expect(byModel.days[0]?.segments.at(-1)).toEqual({ series: "Other models", value: 20 + 10 });
    expect(byModel.max).toBe(280);
    const costByType = chartData(bucketRows(rows, days), "cost", "type", names);
    expect(costByType.series.map((s) => s.label)).toEqual(["A"]);
    expect(costByType.max).toBe(7);
  });

  it.each([
    [[], null],
    [["Amp"], "Not counted: Amp — it doesn't report token usage to the gateway."],
    [["Amp", "Goose"], "Not counted: Amp, Goose — they don't report token usage to the gateway."],
  ])("agents without token reports %j", (agents, want) => expect(notCountedNote(agents)).toBe(want));

  it("reads summary rows under rows or as a bare list, with their covered agents", () => {
    const r = { day_ms: 1, agent_id: "echo", model: "", tokens: 5, cost_usd: "x", secret: "s" };
    expect(usageSummary({ rows: [r, { agent_id: "no day" }], covered_agents: ["echo", 3] })).toEqual({
      rows: [row({ day_ms: 1, agent_id: "echo", tokens: 5 })],
      covered: ["echo"],
    });
    expect(usageSummary([r]).rows).toHaveLength(1);
    expect(usageSummary(null)).toEqual({ rows: [], covered: [] });
  });
});

describe("model series labels", () => {
  it.each([
    ["Echo", "Echo", "Echo"],
    ["Claude", "Claude Opus 4", "Claude Opus 4"],
    ["Codex", "gpt-5", "Codex gpt-5"],
    ["Echoes", "Echo", "Echoes Echo"],
  ])("%s with %s reads %s", (agent, model, want) => expect(modelSeriesLabel(agent, model)).toBe(want));
});
