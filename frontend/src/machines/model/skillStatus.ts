// What the skill screens say about the skills across machines: each skill's sync status, the
// notes under the list, and the skills found in the agents' own folders, grouped by agents.
import type { SkillsList } from "../../gateway/model/skillsContract";
import { andList } from "./texts";

export interface MachineSkillList {
  host: string;
  /** The machine's display name. */
  name: string;
  list: SkillsList;
}

export interface SyncSnapshot {
  running: boolean;
  errors: Readonly<Record<string, string>>;
  outdated: readonly string[];
}

/** "this machine" for this computer inside sentences, else the machine's name. */
export const inSentence = (m: { host: string; name: string }) => (m.host === "local" ? "this machine" : m.name);

export interface SkillRow {
  name: string;
  description: string;
  status: string | null;
  conflicts: Array<{ text: string; tooltip: string }>;
}

function linkedAgents(list: SkillsList, skill: SkillsList["skills"][number]): Set<string> {
  const out = new Set<string>();
  for (const link of skill.links) {
    if (link.state !== "linked") continue;
    for (const t of list.targets) if (t.dir === link.dir) for (const a of t.agents) out.add(a);
  }
  return out;
}

/**
 * One row per skill name on any machine, sorted by name. `installed` are the installed agent
 * ids and `labels` their names.
 */
export function skillRows(machines: readonly MachineSkillList[], installed: readonly string[], labels: ReadonlyMap<string, string>, running: boolean): SkillRow[] {
  const names = [...new Set(machines.flatMap((m) => m.list.skills.map((s) => s.name)))].sort();
  const several = machines.length > 1;
  const unsupported = new Set(machines.flatMap((m) => m.list.unsupported));
  return names.map((name) => {
    const holders = machines.flatMap((m) => m.list.skills.filter((s) => s.name === name).map((s) => ({ m, s })));
    const lacking = machines.filter((m) => !m.list.skills.some((s) => s.name === name));
    const parts: string[] = [];
    if (lacking.length > 0) {
      const who = andList(lacking.map(inSentence));
      parts.push(running ? `Syncing to ${who}…` : `Not on ${who} yet`);
    } else if (new Set(holders.map((h) => h.s.hash)).size > 1) {
      parts.push("Versions differ; syncing");
    }
    const linked = new Set(holders.flatMap((h) => [...linkedAgents(h.m.list, h.s)]));
    if (linked.size > 0) {
      const missing = installed.filter((a) => !linked.has(a) && !unsupported.has(a)).map((a) => labels.get(a) ?? a).sort();
      if (missing.length > 0) parts.push(`Not in ${andList(missing)}`);
    }
    const conflicts = holders.flatMap(({ m, s }) =>
      s.links.filter((l) => l.state === "conflict").map((l) => {
        const text = `A different ${name} is in ${l.dir}${several ? ` on ${m.name}` : ""}`;
        return { text, tooltip: `${text}; agents reading that folder use that one.` };
      }));
    return { name, description: holders[0]?.s.description ?? "", status: parts.length > 0 ? parts.join(" · ") : null, conflicts };
  });
}

/** The notes under the skill rows. */
export function syncNotes(
  machines: ReadonlyArray<{ host: string; name: string }>,
  sync: SyncSnapshot,
  readErrors: Readonly<Record<string, string>>,
  unsupportedLabels: readonly string[],
): string[] {
  const nameOf = (host: string) => machines.find((m) => m.host === host)?.name ?? host;
  const notes: string[] = [];
  if (sync.running) notes.push("Syncing…");
  if (sync.outdated.length > 0) notes.push(`Update Palvenor on ${andList(sync.outdated.map(nameOf))} to sync skills.`);
  for (const [host, text] of Object.entries(readErrors)) notes.push(`${nameOf(host)}: ${text}`);
  for (const [host, text] of Object.entries(sync.errors)) if (readErrors[host] !== text) notes.push(`${nameOf(host)}: ${text}`);
  if (unsupportedLabels.length > 0) notes.push(`${andList(unsupportedLabels)} can't use skills yet.`);
  return notes;
}

export interface FoundSkill {
  host: string;
  name: string;
  description: string;
  origin: string;
  agents: string[];
  /** The folder it can be shared from, when it can. */
  shareDir: string | null;
}

export interface FoundGroup {
  label: string;
  skills: FoundSkill[];
}

const originOf = (s: SkillsList["agent_skills"][number]) =>
  s.from === "plugin" ? `from plugin ${s.plugin ?? ""}`.trim() : s.from === "built_in" ? "built in" : `in ${s.dir ?? ""}`.trim();

export function agentsLabel(agents: readonly string[]): string {
  if (agents.length === 0) return "No installed agent";
  if (agents.length <= 3) return andList(agents);
  return `${agents[0]}, ${agents[1]} and ${agents.length - 2} more`;
}

/** The skills agents already have, outside the managed set, grouped by the agents that read them. */
export function foundSkills(machines: readonly MachineSkillList[], labels: ReadonlyMap<string, string>): FoundGroup[] {
  const label = (id: string) => labels.get(id) ?? id;
  const entries: Array<FoundSkill & { key: string }> = [];
  for (const m of machines) {
    for (const u of m.list.unmanaged) {
      const agents = m.list.targets.filter((t) => t.dir === u.dir).flatMap((t) => t.agents).map(label);
      entries.push({ host: m.host, name: u.name, description: u.description, origin: `in ${u.dir}`, agents, shareDir: u.dir, key: "" });
    }
    for (const a of m.list.agent_skills) {
      const shareDir = a.from === "folder" && a.dir ? a.dir : null;
      entries.push({ host: m.host, name: a.name, description: a.description, origin: originOf(a), agents: a.agents.map(label), shareDir, key: "" });
    }
  }
  const several = machines.length > 1;
  for (const e of entries) {
    const machine = machines.find((m) => m.host === e.host)!;
    e.key = `${agentsLabel(e.agents)}${several ? ` on ${machine.name}` : ""}`;
  }
  entries.sort((a, b) => a.agents.join(", ").localeCompare(b.agents.join(", ")) || a.name.localeCompare(b.name));
  const groups = new Map<string, FoundSkill[]>();
  for (const { key, ...e } of entries) groups.set(key, [...(groups.get(key) ?? []), e]);
  return [...groups].map(([label, skills]) => ({ label, skills }));
}

/** Origin with a capital first letter, for a chip's tooltip. */
export const originTip = (s: FoundSkill) => `${s.origin.charAt(0).toUpperCase()}${s.origin.slice(1)}${s.description ? `\n${s.description}` : ""}`;
