// The status bar's agent usage meter: per installed agent, rings for its plan's usage windows
// with a tooltip of percentages, reset times and when it was checked.
import { useMemo, useRef } from "react";
import { useStore } from "zustand";
import { useQueries, useQueryClient } from "@tanstack/react-query";
import { useFleet } from "../chats/useFleet";
import { agentCatalogueSchema, runtimeRowsSchema } from "../gateway/model/machinesContract";
import { errorText, isMethodNotFound } from "../gateway/model/errors";
import { families } from "../gateway/queries";
import { openOptions } from "../navigation/store";
import { settingsStore } from "../storage/settings";
import { hostConnectionStore } from "../stores/hostConnection";
import { Tip } from "../ui/tooltip";
import { useHosts, useNow } from "../machines/hooks";
import { displayLabel, relativeTime } from "../machines/model/texts";
import { isBlocked, compatFromParams } from "../machines/model/versions";
import {
  barAgents, isRed, meterTickMs, meterView, pctText, ringFill, usageRefetchMs, windowLine,
  type AgentInfo, type ChatUse, type MeterMachine, type StatusAgent, type UsageAnswer, type UsageWindow,
} from "../machines/model/usageMeter";
import "../machines/machines.css";

const noUsageMethod = "This machine's gateway can't read account usage yet. Update it to check usage.";
const usageError = (err: unknown) => (isMethodNotFound(err) ? noUsageMethod : errorText(err));

function Ring({ pct, size = 14 }: { pct: number; size?: number }) {
  const r = size / 2 - 1.5;
  const c = 2 * Math.PI * r;
  const fill = ringFill(pct);
  return (
    <svg className="cx-m-ring" width={size} height={size} viewBox={`0 0 ${size} ${size}`} aria-hidden>
      <circle cx={size / 2} cy={size / 2} r={r} className="cx-m-ring-track" />
      <circle
        cx={size / 2}
        cy={size / 2}
        r={r}
        className="cx-m-ring-fill"
        data-red={isRed(pct) ? "" : undefined}
        strokeDasharray={`${(fill / 100) * c} ${c}`}
        transform={`rotate(-90 ${size / 2} ${size / 2})`}
      />
    </svg>
  );
}

const imageIcon = (v: string | null | undefined) => (typeof v === "string" && /^data:image\/(png|svg\+xml|jpeg|webp);/.test(v) ? v : null);

export function AgentBadge({ info }: { info: AgentInfo }) {
  const light = imageIcon(info.icon_light);
  const dark = imageIcon(info.icon_dark) ?? light;
  if (!light && !dark) return <span className="cx-m-agent-initial" aria-hidden>{(info.display_name || info.id).slice(0, 1).toUpperCase()}</span>;
  return (
    <>
      {light ? <img className="cx-m-agent-icon cx-m-icon-light" src={light} alt="" /> : null}
      {dark ? <img className="cx-m-agent-icon cx-m-icon-dark" src={dark} alt="" /> : null}
    </>
  );
}

function WindowRow({ w, now }: { w: UsageWindow; now: number }) {
  return (
    <li>
      <Ring pct={w.pct} size={12} />
      <span>{windowLine(w, now)}</span>
    </li>
  );
}

function AgentMeter({ agent, answer, error, now }: { agent: StatusAgent; answer: UsageAnswer | undefined; error: string | null; now: number }) {
  const name = agent.info.display_name || agent.id;
  const v = meterView({ name, hostLabel: agent.hostLabel, live: agent.live, answer, error, now });
  const tip = (
    <div className="cx-m-usage-tip">
      <strong>{v.tooltip.title}</strong>
      {v.windows.length > 0 ? (
        <ul>
          {v.windows.map((w) => (
            <WindowRow key={w.key} w={w} now={now} />
          ))}
        </ul>
      ) : null}
      {v.tooltip.lines.map((l) => (
        <p key={l}>{l}</p>
      ))}
      {v.tooltip.refreshNote ? <p className="cx-m-dim">{v.tooltip.refreshNote}</p> : null}
      {v.tooltip.checked !== null ? <p className="cx-m-dim">Checked {relativeTime(v.tooltip.checked, now)}</p> : null}
    </div>
  );
  return (
    <Tip content={tip}>
      <button
        type="button"
        className="cx-m-usage"
        aria-label={v.label}
        data-agent={agent.id}
        data-faded={v.faded ? "" : undefined}
        onClick={() => openOptions("agents")}
      >
        <AgentBadge info={agent.info} />
        <span className="cx-m-usage-name">{name}</span>
        {v.windows.map((w) => (
          <span key={w.key} className="cx-m-usage-window" data-window={w.key}>
            <Ring pct={w.pct} />
            <span className="cx-m-dim">{w.short}</span>
            <span data-red={isRed(w.pct) ? "" : undefined}>{pctText(w.pct)}</span>
          </span>
        ))}
        {v.empty ? <span className={v.empty.red ? "cx-m-error" : "cx-m-dim"}>{v.empty.text}</span> : null}
      </button>
    </Tip>
  );
}

function useMeterMachines(): MeterMachine[] {
  const hosts = useHosts();
  const conn = useStore(hostConnectionStore, (s) => s.conn);
  const compat = useStore(hostConnectionStore, (s) => s.compat);
  const base = hosts.map((h) => {
    const record = compatFromParams(compat[h.id]);
    return { h, connected: conn[h.id]?.connected === true, blocked: record !== null && isBlocked(record) };
  });
  const ask = (b: (typeof base)[number]) => b.connected && !b.blocked;
  const statuses = useQueries({
    queries: base.map((b) => {
      const f = families.vantrelStatus(b.h.id);
      return { queryKey: f.queryKey, queryFn: f.queryFn, staleTime: f.staleTime, retry: f.retry, enabled: ask(b), select: (d: unknown) => runtimeRowsSchema.parse(d) };
    }),
  });
  const catalogues = useQueries({
    queries: base.map((b) => {
      const f = families.agentsList(b.h.id);
      return { queryKey: f.queryKey, queryFn: f.queryFn, staleTime: f.staleTime, retry: f.retry, enabled: ask(b), select: (d: unknown) => agentCatalogueSchema.parse(d) };
    }),
  });
  return base.map((b, i) => ({
    hostId: b.h.id,
    label: displayLabel(b.h.label, b.h.kind, b.h.id),
    connected: b.connected,
    blocked: b.blocked,
    rows: statuses[i]?.data,
    catalogue: catalogues[i]?.data,
  }));
}

function sameUses(a: readonly ChatUse[], b: readonly ChatUse[]) {
  return a.length === b.length && a.every((x, i) => {
    const y = b[i]!;
    return x.agentId === y.agentId && x.hostId === y.hostId && x.lastPromptMs === y.lastPromptMs && x.pending === y.pending;
  });
}

function useChatUses(): ChatUse[] {
  const last = useRef<ChatUse[]>([]);
  return useFleet((m) => {
    const uses = m.fleetRows.map((r): ChatUse => {
      const id = r.agent_info !== null && typeof r.agent_info === "object" && !Array.isArray(r.agent_info) ? r.agent_info.id : null;
      return { agentId: typeof id === "string" ? id : null, hostId: r.hostId, lastPromptMs: r.lastPromptMs, pending: r.pending };
    });
    // The same array while nothing the meter reads changed, so the store read stays stable.
    if (!sameUses(uses, last.current)) last.current = uses;
    return last.current;
  });
}

export function UsageMeter() {
  const client = useQueryClient();
  const machines = useMeterMachines();
  const uses = useChatUses();
  const setting = useStore(settingsStore, (s) => s.settings.statusBarAgents);
  const now = useNow(meterTickMs);
  const agents = useMemo(() => barAgents(uses, machines, setting), [uses, machines, setting]);
  const usage = useQueries({
    queries: agents.map((a) => {
      const f = families.vantrelUsage(client, a.hostId, a.id);
      return { ...f, enabled: a.live, refetchInterval: a.live ? usageRefetchMs : (false as const) };
    }),
  });
  const shown = agents.flatMap((a, i) => {
    const q = usage[i];
    const answer = q?.data;
    if (!a.live && answer === undefined) return [];
    return [{ a, answer, error: q?.error ? usageError(q.error) : null }];
  });
  if (shown.length === 0) return null;
  return (
    <div className="cx-m-usage-bar" role="group" aria-label="Agent usage">
      {shown.map(({ a, answer, error }) => (
        <AgentMeter key={a.id} agent={a} answer={answer} error={error} now={now} />
      ))}
    </div>
  );
}

export default UsageMeter;
