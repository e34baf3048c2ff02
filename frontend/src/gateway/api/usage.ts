// The usage methods (`usage.*`) and the reading of `usage.summary`: its day rows (under `rows`,
// or a bare list) with their token breakdown, and the agents it covers.
import type { QueryClient } from "@tanstack/query-core";
import { z } from "zod";
import { request, wholeReply } from "../client";
import { queryKeys } from "../keys";

export const usageApi = {
  /** The summary for its reader (`usageSummary`). */
  summary: (host: string, given: { from_ms: number; to_ms: number; group_by: string[]; utc_offset_min: number }) =>
    request(host, "usage.summary", given),
  settings: (host: string) => wholeReply(host, "usage.settings"),
  setSettings: (host: string, given: UsageSettingsPatch) =>
    wholeReply(host, "usage.set_settings", given),
};

const count = z.number().finite().nonnegative().catch(0);
const optCount = z.number().finite().nonnegative().nullable().catch(null);

const row = z
  .object({
    day_ms: z.number().finite(),
    agent_id: z.string().catch(""),
    model: z.string().nullable().catch(null),
    tokens: count,
    cost_usd: optCount,
    cost_is_estimate: z.boolean().catch(false),
    input_tokens: optCount,
    cache_read_tokens: optCount,
    cache_write_tokens: optCount,
    output_tokens: optCount,
  })
  .strip();

const items = z.array(z.unknown()).catch([]);
const summary = z
  .union([
    z.array(z.unknown()).transform((rows) => ({ rows, covered_agents: [] as unknown[] })),
    z.object({ rows: items, covered_agents: items }).transform((o) => o),
  ])
  .catch({ rows: [], covered_agents: [] });

export type UsageSettingsPatch = { continue_at_reset?: boolean; switch_accounts_on_limit?: boolean };

/** Changes the limit settings: shown at once, then the settings that come back; refused, put
 * back. Nothing is sent before the settings were read. */
export async function changeUsageSettings(client: QueryClient, host: string, patch: UsageSettingsPatch): Promise<void> {
  const key = queryKeys.usageSettings(host);
  const before = client.getQueryData<Record<string, unknown>>(key);
  if (!before) return;
  client.setQueryData(key, { ...before, ...patch });
  try {
    client.setQueryData(key, await usageApi.setSettings(host, patch));
  } catch (err) {
    client.setQueryData(key, before);
    throw err;
  }
}

export type UsageSummaryRow = z.infer<typeof row>;

export function usageSummary(v: unknown): { rows: UsageSummaryRow[]; covered: string[] } {
  const s = summary.parse(v);
  return {
    rows: s.rows.flatMap((x) => {
      const r = row.safeParse(x);
      return r.success ? [{ ...r.data, model: r.data.model === "" ? null : r.data.model }] : [];
    }),
    covered: s.covered_agents.filter((x): x is string => typeof x === "string"),
  };
}
