// The Skills tab's view of every connected machine's skills: one row per skill with what is
// still missing where, the skills agents already have on their own, and the curated catalog.
import { joinNames } from "../../ui/model/words";
import catalogData from "./skillCatalog.json";

/** One machine's skill list, as read from its gateway. */
export interface SkillsList {
  skills: Array<{ name: string; description: string; hash: string; links: Array<{ dir: string; state: string }> }>;
  targets: Array<{ dir: string; agents: string[] }>;
  unmanaged: Array<{ name: string; description: string; dir: string }>;
  agent_skills: Array<{ name: string; description: string; dir: string; agents: string[]; from: string; plugin: string | null }>;
  unsupported: string[];
}

export interface SkillMachine {
  id: string;
  name: string;
}

/** A machine as the skill texts name it: "this machine" for the local one. */
export const skillMachineName = (m: SkillMachine) => (m.id === "local" ? "this machine" : m.name);

interface SkillRow {
  name: string;
  description: string;
  status: string;
  conflicts: Array<{ text: string; title: string }>;
}

interface SkillInputs {
  /** Machines with a list, in machine order. */
  machines: SkillMachine[];
  lists: ReadonlyMap<string, SkillsList>;
  /** Installed agents over every machine: id → label. */
  installed: ReadonlyMap<string, string>;
  syncing: boolean;
}

/** The agents reading the folders a machine has the skill linked into. */
function linkedAgents(list: SkillsList, name: string): string[] {
  const skill = list.skills.find((s) => s.name === name);
  if (!skill) return [];
  const dirs = new Set(skill.links.filter((l) => l.state === "linked").map((l) => l.dir));
  return list.targets.filter((t) => dirs.has(t.dir)).flatMap((t) => t.agents);
}

export function skillRows(i: SkillInputs): SkillRow[] {
  const names = new Map<string, string>();
  for (const m of i.machines) {
    for (const s of i.lists.get(m.id)?.skills ?? []) if (!names.has(s.name)) names.set(s.name, s.description);
  }
  const unsupported = new Set(i.machines.flatMap((m) => i.lists.get(m.id)?.unsupported ?? []));
  const several = i.machines.length > 1;
  return [...names.entries()]
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([name, description]) => {
      const having = i.machines.filter((m) => i.lists.get(m.id)?.skills.some((s) => s.name === name));
      const lacking = i.machines.filter((m) => !having.includes(m)).map(skillMachineName);
      let status = "";
      if (lacking.length > 0) status = i.syncing ? `Syncing to ${joinNames(lacking)}…` : `Not on ${joinNames(lacking)} yet`;
      else {
        const hashes = new Set(having.map((m) => i.lists.get(m.id)?.skills.find((s) => s.name === name)?.hash ?? ""));
        if (hashes.size > 1) status = "Versions differ; syncing";
      }
      const linked = new Set(having.flatMap((m) => {
        const list = i.lists.get(m.id);
        return list ? linkedAgents(list, name) : [];
      }));
      if (linked.size > 0) {
        const missing = [...i.installed.entries()]
          .filter(([id]) => !linked.has(id) && !unsupported.has(id))
          .map(([, label]) => label)
          .sort();
        if (missing.length > 0) status = status ? `${status} · Not in ${joinNames(missing)}` : `Not in ${joinNames(missing)}`;
      }
      const conflicts = having.flatMap((m) =>
        (i.lists.get(m.id)?.skills.find((s) => s.name === name)?.links ?? [])
          .filter((l) => l.state === "conflict")
          .map((l) => {
            const text = `A different ${name} is in ${l.dir}${several ? ` on ${skillMachineName(m)}` : ""}`;
            return { text, title: `${text}; agents reading that folder use that one.` };
          }),
      );
      return { name, description, status, conflicts };
    });
}

interface AgentSkill {
  host: string;
  name: string;
  description: string;
  origin: string;
  agents: string[];
  /** Found in a folder: it can be taken over and shared with every agent. */
  dir: string | null;
}

interface AgentSkillGroup {
  label: string;
  skills: AgentSkill[];
}

function agentsLabel(ids: string[], labels: ReadonlyMap<string, string>): string {
  const names = ids.map((id) => labels.get(id) ?? id);
  if (names.length === 0) return "No installed agent";
  if (names.length <= 3) return joinNames(names);
  return `${names.slice(0, 2).join(", ")} and ${names.length - 2} more`;
}

/** The skills agents have on their own (plug-ins, built in, their folders), grouped by who reads them. */
export function agentSkillGroups(machines: SkillMachine[], lists: ReadonlyMap<string, SkillsList>, labels: ReadonlyMap<string, string>): AgentSkillGroup[] {
  const entries: Array<AgentSkill & { key: string }> = [];
  const several = machines.length > 1;
  for (const m of machines) {
    const list = lists.get(m.id);
    if (!list) continue;
    const readers = (dir: string) => list.targets.filter((t) => t.dir === dir).flatMap((t) => t.agents);
    const add = (s: Omit<AgentSkill, "host">) => {
      const installed = s.agents.filter((a) => labels.has(a));
      const label = agentsLabel(installed, labels) + (several ? ` on ${skillMachineName(m)}` : "");
      entries.push({ ...s, agents: installed, host: m.id, key: label });
    };
    for (const u of list.unmanaged) add({ name: u.name, description: u.description, origin: `in ${u.dir}`, agents: readers(u.dir), dir: u.dir });
    for (const a of list.agent_skills) {
      const origin = a.from === "plugin" ? `from plugin ${a.plugin ?? ""}` : a.from === "built_in" ? "built in" : `in ${a.dir}`;
      add({ name: a.name, description: a.description, origin, agents: a.agents, dir: a.from === "folder" ? a.dir : null });
    }
  }
  const joined = (e: AgentSkill) => e.agents.map((a) => labels.get(a) ?? a).join(", ");
  entries.sort((a, b) => joined(a).localeCompare(joined(b)) || a.name.localeCompare(b.name));
  const groups: AgentSkillGroup[] = [];
  for (const e of entries) {
    const { key, ...skill } = e;
    const group = groups.find((g) => g.label === key);
    if (group) group.skills.push(skill);
    else groups.push({ label: key, skills: [skill] });
  }
  return groups;
}

/** An origin text as a chip's tooltip starts it: capital first letter. */
export const capitalised = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

/** The notes under the skill rows: outdated gateways, failing machines and sync errors, agents without skills. */
export function skillNotes(o: {
  outdated: SkillMachine[];
  failures: Array<{ machine: SkillMachine; error: string }>;
  syncErrors: string[];
  unsupportedLabels: string[];
}): string[] {
  const notes: string[] = [];
  if (o.outdated.length > 0) notes.push(`Update Palvenor on ${joinNames(o.outdated.map(skillMachineName))} to sync skills.`);
  for (const f of o.failures) notes.push(`${f.machine.name}: ${f.error}`);
  notes.push(...o.syncErrors);
  if (o.unsupportedLabels.length > 0) notes.push(`${joinNames(o.unsupportedLabels)} can't use skills yet.`);
  return notes;
}

interface CatalogSkill {
  name: string;
  path: string;
  summary: string;
}

interface Publisher {
  name: string;
  repo: string;
  about: string;
  skills: CatalogSkill[];
}

// The publishers and skills offered in the catalog (data kept beside this file).
export const catalog: Publisher[] = catalogData;

export const repoUrl = (p: Publisher) => `https://github.com/${p.repo}`;
export const skillSource = (p: Publisher, skill: CatalogSkill) => `${repoUrl(p)}/tree/main/${skill.path}`;

export interface FoundEntry {
  path: string;
  name: string;
  description: string;
  problem: string | null;
}

/** What a finished fetch lets the user pick: the usable entries, one preselected when it is alone. */
export function fetchPicks(found: FoundEntry[]): { usable: FoundEntry[]; preselected: string[]; selectAll: boolean; heading: string } {
  const usable = found.filter((f) => !f.problem);
  return {
    usable,
    preselected: usable.length === 1 && usable[0] ? [usable[0].path] : [],
    selectAll: usable.length > 1,
    heading: found.length === 1 ? "Found one skill." : `Found ${found.length} skills. Pick the ones to install.`,
  };
}

export const installLabel = (n: number, busy: boolean) => (busy ? "Installing…" : n > 1 ? `Install ${n} skills` : "Install");
