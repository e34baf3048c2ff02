// The status bar's agent usage meter: which agents show and in which order, their usage
// windows, reset texts, and the button and tooltip texts of one agent.
import type { RuntimeRow } from "./readiness";

export const usageRefetchMs = 300_000;
export const meterTickMs = 60_000;
export const staleAfterMs = 1_800_000;
const redFromPct = 90;

export type WindowKey = "session" | "weekly" | "monthly";

export const usageWindowTable: ReadonlyArray<{ key: WindowKey; label: string; short: string }> = [
  { key: "session", label: "5 hours", short: "5h" },
  { key: "weekly", label: "Weekly", short: "Week" },
  { key: "monthly", label: "Monthly", short: "Month" },
];

export interface Usage {
  session_used_pct?: number | null;
  session_resets_at_ms?: number | null;
  weekly_used_pct?: number | null;
  weekly_resets_at_ms?: number | null;
  monthly_used_pct?: number | null;
  monthly_resets_at_ms?: number | null;
}

export interface UsageAnswer {
  usage: Usage | null;
  detail: string | null;
  checked_at_ms: number | null;
}

export interface UsageWindow {
  key: WindowKey;
  label: string;
  short: string;
  pct: number;
  resetsAtMs: number | null;
}

export function windowsOf(usage: Usage | null | undefined): UsageWindow[] {
  if (!usage) return [];
  return usageWindowTable.flatMap((w) => {
    const pct = usage[`${w.key}_used_pct`];
    if (typeof pct !== "number" || !Number.isFinite(pct)) return [];
    const reset = usage[`${w.key}_resets_at_ms`];
    return [{ ...w, pct, resetsAtMs: typeof reset === "number" && Number.isFinite(reset) ? reset : null }];
  });
}

/** The ring's fill, 0–100. */
export const ringFill = (pct: number) => Math.min(100, Math.max(0, pct));
export const isRed = (pct: number) => pct >= redFromPct;
export const pctText = (pct: number) => `${Math.round(pct)}%`;

export function resetText(resetAtMs: number, now: number): string {
  const minutes = Math.floor((resetAtMs - now) / 60_000);
  if (minutes < 1) return resetAtMs <= now ? "now" : "<1m";
  const days = Math.floor(minutes / 1440);
  const hours = Math.floor(minutes / 60);
  if (days >= 1) return `${days}d ${hours % 24}h`;
  if (hours >= 1) return `${hours}h ${minutes % 60}m`;
  return `${minutes}m`;
}

export interface AgentInfo {
  id: string;
  display_name: string;
  description?: string;
  notes?: string;
  icon_light?: string | null;
  icon_dark?: string | null;
  subscription_url?: string | null;
}

export interface ChatUse {
  agentId: string | null;
  hostId: string;
  lastPromptMs: number;
  pending: boolean;
}

export interface MeterMachine {
  hostId: string;
  label: string;
  connected: boolean;
  blocked: boolean;
  rows: readonly RuntimeRow[] | undefined;
  catalogue: readonly AgentInfo[] | undefined;
}

export interface StatusAgent {
  id: string;
  info: AgentInfo;
  hostId: string;
  hostLabel: string;
  lastUsedMs: number;
  live: boolean;
}

export interface AgentSetting {
  order: readonly string[];
  hidden: readonly string[];
}

const installedRows = (m: MeterMachine) => (m.blocked ? [] : (m.rows ?? []).filter((r) => r.installed && !r.undetermined));
const nameOf = (a: { id: string; info: AgentInfo }) => a.info.display_name || a.id;
const byName = (a: string, b: string) => a.localeCompare(b);

/** The agents the bar can show, most recently used first, before the setting applies. */
function chooseAgents(chats: readonly ChatUse[], machines: readonly MeterMachine[]): StatusAgent[] {
  const blocked = new Set(machines.filter((m) => m.blocked).map((m) => m.hostId));
  const lastUse = new Map<string, { hostId: string; at: number }>();
  for (const c of chats) {
    if (c.pending || c.agentId === null || blocked.has(c.hostId)) continue;
    const seen = lastUse.get(c.agentId);
    if (!seen || c.lastPromptMs > seen.at) lastUse.set(c.agentId, { hostId: c.hostId, at: c.lastPromptMs });
  }
  const chosen = new Map<string, { machine: MeterMachine; row: RuntimeRow }>();
  for (const m of machines) {
    for (const row of installedRows(m)) {
      const held = chosen.get(row.vantrel);
      const usedOn = lastUse.get(row.vantrel)?.hostId;
      const better =
        !held ||
        (m.connected && !held.machine.connected) ||
        (m.connected === held.machine.connected && m.hostId === usedOn && held.machine.hostId !== usedOn);
      if (better) chosen.set(row.vantrel, { machine: m, row });
    }
  }
  const agents = [...chosen].map(([id, { machine, row }]): StatusAgent => {
    const entry = machine.catalogue?.find((a) => a.id === id);
    const info: AgentInfo = entry ?? {
      id, display_name: row.label, description: "", notes: "", icon_light: null, icon_dark: null, subscription_url: row.subscription_url ?? null,
    };
    return { id, info, hostId: machine.hostId, hostLabel: machine.label, lastUsedMs: lastUse.get(id)?.at ?? 0, live: machine.connected };
  });
  return agents.sort((a, b) => b.lastUsedMs - a.lastUsedMs || byName(nameOf(a), nameOf(b)));
}

/**
 * The setting's order: its ids that exist, each once, then the rest — kept in the order given
 * (`rest: "given"`, the bar's most-recent-first) or by label and id (`"label"`, the settings list).
 */
function applySetting<A extends { id: string; label: string }>(items: readonly A[], s: AgentSetting, rest: "given" | "label"): A[] {
  const byId = new Map(items.map((a) => [a.id, a]));
  const first: A[] = [];
  const placed = new Set<string>();
  for (const id of s.order) {
    const a = byId.get(id);
    if (a && !placed.has(id)) {
      placed.add(id);
      first.push(a);
    }
  }
  const others = items.filter((a) => !placed.has(a.id));
  if (rest === "label") others.sort((a, b) => byName(a.label, b.label) || byName(a.id, b.id));
  const hidden = new Set(s.hidden);
  return [...first, ...others].filter((a) => !hidden.has(a.id));
}

export function barAgents(chats: readonly ChatUse[], machines: readonly MeterMachine[], s: AgentSetting): StatusAgent[] {
  const agents = chooseAgents(chats, machines).map((a) => ({ ...a, label: nameOf(a) }));
  return applySetting(agents, s, "given");
}

interface SettingsAgent {
  id: string;
  label: string;
  shown: boolean;
}

/** Every installed, determined runtime of any machine, once, for the settings list. */
export function settingsAgents(machines: readonly MeterMachine[], s: AgentSetting): SettingsAgent[] {
  const seen = new Map<string, SettingsAgent>();
  const hidden = new Set(s.hidden);
  for (const m of machines) {
    for (const r of installedRows(m)) {
      if (!seen.has(r.vantrel)) seen.set(r.vantrel, { id: r.vantrel, label: r.label || r.vantrel, shown: !hidden.has(r.vantrel) });
    }
  }
  return applySetting([...seen.values()], { order: s.order, hidden: [] }, "label");
}

/** Moves `id` to the place of `target` (before or after it); unchanged when either is missing. */
function moveAgent(list: readonly string[], id: string, target: string, where: "before" | "after"): string[] {
  if (id === target || !list.includes(id) || !list.includes(target)) return [...list];
  const out = list.filter((x) => x !== id);
  const at = out.indexOf(target) + (where === "after" ? 1 : 0);
  out.splice(at, 0, id);
  return out;
}

/** Puts a reordered subset back into the places the subset held; ids new to the list go last. */
function applySubsetOrder(list: readonly string[], subset: readonly string[]): string[] {
  const inSubset = new Set(subset);
  const queue = subset.filter((id) => list.includes(id));
  const out = list.map((id) => (inSubset.has(id) ? queue.shift()! : id));
  return [...out, ...subset.filter((id) => !list.includes(id))];
}

/** The saved order after moving `id` in the listed agents: agents the list does not show now (a
 * machine whose status is not loaded) keep their places. */
export function movedOrder(saved: readonly string[], listed: readonly string[], id: string, target: string, where: "before" | "after"): string[] {
  return applySubsetOrder(saved, moveAgent(listed, id, target, where));
}

interface MeterFacts {
  name: string;
  hostLabel: string;
  live: boolean;
  answer: UsageAnswer | undefined;
  error: string | null;
  now: number;
}

interface MeterView {
  windows: UsageWindow[];
  /** Without windows: "checking…" or "no usage". */
  empty: { text: string; red: boolean } | null;
  faded: boolean;
  label: string;
  tooltip: { title: string; lines: string[]; refreshNote: string | null; checked: number | null };
}

export function meterView(f: MeterFacts): MeterView {
  const windows = windowsOf(f.answer?.usage);
  const checkedAt = f.answer?.checked_at_ms ?? null;
  let reason: string | null = null;
  if (windows.length > 0 && checkedAt !== null && f.now - checkedAt > staleAfterMs) {
    if (!f.live) reason = `${f.hostLabel} is offline`;
    else reason = f.error ?? (f.answer?.usage ? f.answer.detail : null) ?? null;
  }
  let empty: MeterView["empty"] = null;
  const lines: string[] = [];
  if (windows.length === 0) {
    empty = f.answer === undefined && f.error === null ? { text: "checking…", red: false } : { text: "no usage", red: f.error !== null };
    const detail = f.answer?.detail ?? null;
    lines.push(f.error ?? detail ?? (f.answer ? "No usage reported yet." : "Checking usage…"));
  }
  return {
    windows,
    empty,
    faded: reason !== null,
    label: `${f.name} usage`,
    tooltip: {
      title: `${f.name} · ${f.hostLabel}`,
      lines,
      refreshNote: reason === null ? null : `Couldn't refresh: ${reason}`,
      checked: f.answer ? checkedAt : null,
    },
  };
}

export const windowLine = (w: UsageWindow, now: number) =>
  `${w.label} ${pctText(w.pct)} used${w.resetsAtMs === null ? "" : ` · resets in ${resetText(w.resetsAtMs, now)}`}`;
