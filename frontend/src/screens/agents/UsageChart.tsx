// The Agents tab's usage chart: tokens or cost per day over the last 30 days, across every
// connected machine, stacked by model, agent or token type, with the notes on what is missing.
import { useState } from "react";
import { useQueries, useQueryClient } from "@tanstack/react-query";
import { agentsList, modelCatalog } from "../../gateway/api/screens";
import { usageSummary, type UsageSummaryRow } from "../../gateway/api/usage";
import { errorText, isMethodNotFound } from "../../gateway/model/errors";
import { families } from "../../gateway/queries";
import { useFleet } from "../../chats";
import { useNow } from "../../machines";
import { relativeTime } from "../../machines/model";
import { Choice, Section } from "../../ui/kit";
import { isUsable, useMachines, type Machine } from "../../chats";
import {
  agentSlots, bucketRows, chartData, chartWindow, costText, estimateNote, labelledDays, modelSeriesLabel, niceTop, notCountedNote,
  tokenText, tokenTypes, dayLabel, type ChartGroup, type ChartShow,
} from "../model/usageChart";
import { queryKeys } from "../../gateway/keys";

const plotHeight = 198;
const barsHeight = 168;
const barsTop = 8;
const axisWidth = 40;

const shortDate = (ms: number) => new Date(ms).toLocaleDateString("en-US", { month: "short", day: "numeric" });
const longDate = (ms: number) => new Date(ms).toLocaleDateString("en-US", { weekday: "short", month: "short", day: "numeric" });

function useSummaries(machines: Machine[], fromMs: number, offset: number) {
  const read = (groups: string[]) =>
    machines.map((m) => {
      const f = families.usageSummary(m.id, groups, fromMs, offset);
      return { queryKey: f.queryKey, queryFn: f.queryFn, staleTime: f.staleTime, retry: false, refetchOnMount: "always" as const, select: usageSummary };
    });
  const byAgent = useQueries({ queries: read(["day", "agent"]) });
  const byModel = useQueries({ queries: read(["day", "agent", "model"]) });
  const agents = useQueries({ queries: machines.map((m) => ({ ...families.agentsList(m.id), select: agentsList })) });
  return { byAgent, byModel, agents };
}

export function UsageChart() {
  const client = useQueryClient();
  const now = useNow(60_000);
  const all = useMachines();
  const machines = all.filter(isUsable);
  const offline = all.filter((m) => !isUsable(m));
  // The window's start moves at local midnight; within a day the reads keep their keys.
  const win = chartWindow(now);
  const { byAgent, byModel, agents } = useSummaries(machines, win.fromMs, win.utcOffsetMin);
  const fleetRows = useFleet((f) => f.fleetRows);
  const [show, setShow] = useState<ChartShow>("tokens");
  const [group, setGroup] = useState<ChartGroup>("model");
  const [hover, setHover] = useState<number | null>(null);
  const [dimmed, setDimmed] = useState<string | null>(null);

  const rows: UsageSummaryRow[] = [];
  const covered = new Set<string>();
  const notes: string[] = [];
  let anyWithoutModel = false;
  machines.forEach((m, i) => {
    const mq = byModel[i];
    const aq = byAgent[i];
    const q = mq?.data ? mq : aq;
    if (q?.data) {
      rows.push(...(mq?.data ? mq.data.rows : q.data.rows.map((r) => ({ ...r, model: null }))));
      if (!mq?.data) anyWithoutModel = true;
      for (const a of q.data.covered) covered.add(a);
      if (q.isError) notes.push(`${m.name} — ${errorText(q.error)}; counted as of ${relativeTime(q.dataUpdatedAt, now)}.`);
    } else if (aq?.isError) {
      notes.push(`Not included: ${m.name} — ${isMethodNotFound(aq.error) ? "its gateway predates usage history — update it" : errorText(aq.error)}.`);
    }
  });
  for (const m of offline) notes.push(`Not included: ${m.name} — offline.`);
  if (rows.some((r) => r.model === null && r.tokens > 0)) anyWithoutModel = true;
  const loading = machines.length > 0 && machines.every((_m, i) => byAgent[i]?.isPending && byModel[i]?.isPending);

  const names = new Map<string, string>();
  const listed: string[] = [];
  agents.forEach((q) => {
    for (const a of q.data?.agents ?? []) {
      if (!names.has(a.id)) names.set(a.id, a.display_name || a.id);
      if (!listed.includes(a.id)) listed.push(a.id);
    }
  });
  for (const a of covered) if (!listed.includes(a)) listed.push(a);
  const agentName = (id: string) => (id === "" ? "Unknown agent" : (names.get(id) ?? id));
  const modelName = (agent: string, model: string | null) => {
    if (agent === "") return "Unknown agent";
    if (model === null) return `${agentName(agent)} (no model set)`;
    for (const [, data] of client.getQueriesData({ queryKey: queryKeys.vantrelModels() })) {
      const found = modelCatalog(data).models.find((x) => x.id === model);
      if (found) return modelSeriesLabel(agentName(agent), found.label);
    }
    return modelSeriesLabel(agentName(agent), model);
  };

  const buckets = bucketRows(rows, win.dayStarts);
  const agentTotals = new Map<string, number>();
  for (const r of rows) agentTotals.set(r.agent_id, (agentTotals.get(r.agent_id) ?? 0) + r.tokens);
  const byTokens = [...agentTotals.keys()].sort((a, b) => (agentTotals.get(b) ?? 0) - (agentTotals.get(a) ?? 0));
  const slots = agentSlots(byTokens, listed);
  const data = chartData(buckets, show, group, { agent: agentName, model: modelName, slots });
  const totalTokens = buckets.reduce((a, b) => a + b.tokens, 0);
  const costs = buckets.filter((b) => b.cost !== null);
  const totalCost = costs.length > 0 ? costs.reduce((a, b) => a + (b.cost ?? 0), 0) : null;
  const estimate = buckets.some((b) => b.estimate);
  const top = niceTop(data.max);
  const fmt = show === "tokens" ? tokenText : costText;
  const seriesById = new Map(data.series.map((s) => [s.id, s]));

  const coveredHosts = new Set(machines.filter((_m, i) => byAgent[i]?.data || byModel[i]?.data).map((m) => m.id));
  const uncounted = [
    ...new Set(
      fleetRows.flatMap((c) => {
        const id = c.agent_info?.id;
        return coveredHosts.has(c.hostId) && typeof id === "string" && !covered.has(id) ? [agentName(id)] : [];
      }),
    ),
  ];
  const notCounted = notCountedNote(uncounted);

  const header = (
    <span className="cx-note" title={totalCost !== null ? (estimate ? "Estimated, where reported" : "Where reported") : undefined}>
      {tokenText(totalTokens)} tokens
      {totalCost !== null ? ` · ${estimate ? "~" : ""}${costText(totalCost)}` : ""}
    </span>
  );
  const dayWidth = 100 / data.days.length;
  const hovered = hover !== null ? data.days[hover] : undefined;
  const hoveredBucket = hover !== null ? buckets[hover] : undefined;

  return (
    <Section title="Usage" subtitle={`Last ${win.dayStarts.length} days`} action={header}>
      {loading ? (
        <div className="cx-note cx-shimmer">Reading usage history</div>
      ) : totalTokens === 0 ? (
        <div className="cx-note">No usage recorded in the last {win.dayStarts.length} days.</div>
      ) : (
        <div className="cx-usage-chart">
          <div className="cx-form-line">
            <span className="cx-note">Show</span>
            <Choice label="Show" value={show} onChange={setShow} options={[{ value: "tokens", label: "Tokens" }, { value: "cost", label: "Cost" }]} />
            <span className="cx-note">Group by</span>
            <Choice
              label="Group by"
              value={show === "cost" && group === "type" ? "agent" : group}
              onChange={setGroup}
              options={[
                { value: "model", label: "Model" },
                { value: "agent", label: "Agent" },
                ...(show === "tokens" ? [{ value: "type" as const, label: "Token type" }] : []),
              ]}
            />
          </div>
          <div className="cx-usage-plot" style={{ height: plotHeight, paddingLeft: axisWidth }} onMouseLeave={() => setHover(null)}>
            {[0, 0.5, 1].map((f) => (
              <div key={f} className="cx-usage-grid" style={{ top: barsTop + barsHeight * (1 - f) }}>
                <span className="cx-usage-axis" style={{ width: axisWidth - 6 }}>{fmt(top * f)}</span>
              </div>
            ))}
            <div className="cx-usage-days" style={{ top: barsTop, height: barsHeight, left: axisWidth }}>
              {data.days.map((d, i) => {
                const b = buckets[i];
                return (
                  <div
                    key={d.startMs}
                    className="cx-usage-day"
                    data-hover={hover === i ? "" : undefined}
                    tabIndex={0}
                    role="img"
                    aria-label={dayLabel(longDate(d.startMs), b?.tokens ?? 0, b?.cost ?? null)}
                    style={{ width: `${dayWidth}%` }}
                    onMouseEnter={() => setHover(i)}
                    onFocus={() => setHover(i)}
                    onBlur={() => setHover(null)}
                  >
                    <div className="cx-usage-bar">
                      {d.segments.map((s, k) => (
                        <div
                          key={s.series}
                          className="cx-usage-seg"
                          data-top={k === d.segments.length - 1 ? "" : undefined}
                          data-dim={dimmed !== null && dimmed !== s.series ? "" : undefined}
                          style={{ height: Math.max(1, (s.value / top) * barsHeight - 2), background: seriesById.get(s.series)?.colour ?? "var(--cx-series-other)" }}
                        />
                      ))}
                    </div>
                  </div>
                );
              })}
            </div>
            <div className="cx-usage-labels" style={{ left: axisWidth }}>
              {labelledDays(data.days.length).map((i, n, xs) => (
                <span
                  key={i}
                  style={n === xs.length - 1 ? { right: 0 } : { left: `${(i + 0.5) * dayWidth}%`, transform: "translateX(-50%)" }}
                >
                  {shortDate(data.days[i]?.startMs ?? 0)}
                </span>
              ))}
            </div>
            {hovered && hoveredBucket ? (
              <div className="cx-usage-tip" role="tooltip" style={hover !== null && hover > data.days.length / 2 ? { right: `${(data.days.length - hover) * dayWidth}%` } : { left: `calc(${axisWidth}px + ${((hover ?? 0) + 1) * dayWidth}%)` }}>
                <div className="cx-usage-tip-date">{longDate(hovered.startMs)}</div>
                {hoveredBucket.tokens === 0 ? (
                  <div className="cx-note">No usage</div>
                ) : show === "tokens" && group === "type" ? (
                  <table>
                    <tbody>
                      {tokenTypes.map((t) => (
                        <tr key={t.key}>
                          <td>{t.label}</td>
                          <td>{tokenText(hoveredBucket.types[t.key])}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                ) : (
                  <table>
                    <thead>
                      <tr>
                        <th>{group === "model" ? "Model" : "Agent"}</th>
                        <th>Tokens</th>
                        <th>Est. cost</th>
                      </tr>
                    </thead>
                    <tbody>
                      {(group === "model"
                        ? [...hoveredBucket.byModel.values()].map((x) => ({ k: `${x.agent}:${x.model ?? ""}`, label: modelName(x.agent, x.model), ...x }))
                        : [...hoveredBucket.byAgent.entries()].map(([a, x]) => ({ k: a, label: agentName(a), ...x }))
                      ).map((x) => (
                        <tr key={x.k}>
                          <td>{x.label}</td>
                          <td>{tokenText(x.tokens)}</td>
                          <td>{x.cost === null ? "—" : costText(x.cost)}</td>
                        </tr>
                      ))}
                      {(group === "model" ? hoveredBucket.byModel.size : hoveredBucket.byAgent.size) > 1 ? (
                        <tr>
                          <td>Total</td>
                          <td>{tokenText(hoveredBucket.tokens)}</td>
                          <td>{hoveredBucket.cost === null ? "—" : costText(hoveredBucket.cost)}</td>
                        </tr>
                      ) : null}
                    </tbody>
                  </table>
                )}
              </div>
            ) : null}
          </div>
          <div className="cx-usage-legend">
            {data.series.map((s) => (
              <span key={s.id} onMouseEnter={() => setDimmed(s.id)} onMouseLeave={() => setDimmed(null)}>
                <i style={{ background: s.colour }} />
                {s.label}
              </span>
            ))}
          </div>
          {group === "model" && anyWithoutModel ? <div className="cx-note">Update gw to see models where only an agent shows.</div> : null}
        </div>
      )}
      {notes.map((n) => (
        <div key={n} className="cx-note">{n}</div>
      ))}
      {notCounted ? <div className="cx-note">{notCounted}</div> : null}
      {estimate ? <div className="cx-note">{estimateNote}</div> : null}
    </Section>
  );
}
