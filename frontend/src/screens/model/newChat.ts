// The new chat screen's pure rules: project filter, model and effort, the branch name,
// the path shown in the folder field, the agent cycler and the texts that depend on the choice.
import { offeringOrder, readiness, type AgentInfo, type RuntimeRow } from "../../machines/model";

export interface ModelEntry {
  id: string;
  label: string;
  efforts: string[];
  default_effort: string | null;
}

export interface Catalog {
  models: ModelEntry[];
  default_model: string | null;
  default_effort: string | null;
}

export const emptyCatalog: Catalog = { models: [], default_model: null, default_effort: null };

export interface Project {
  path: string;
  label: string;
}

/** Projects whose path or label contains the text, ignoring case. */
export function filterProjects(projects: Project[], text: string): Project[] {
  const t = text.trim().toLowerCase();
  if (t === "") return projects;
  return projects.filter((p) => p.path.toLowerCase().includes(t) || p.label.toLowerCase().includes(t));
}

/** Why a folder typed by hand cannot start a chat, or null: the gateway takes full paths only. */
export function folderProblem(folder: string): string | null {
  const t = folder.trim();
  if (t === "" || t.startsWith("/") || t.startsWith("~")) return null;
  return "Choose the folder by its full path, starting with / or ~.";
}

/** The machine's projects: those of its chats in the list's order, then the folders its gateway
 * lists that hold no chat yet (a fresh machine's only project is one of these). */
export function machineProjects(
  chats: readonly Project[], listed: ReadonlyArray<{ hostId: string; path: string; label: string | null }>, hostId: string,
  name: (path: string, label: string | null) => string,
): Project[] {
  const seen = new Set(chats.map((p) => p.path));
  const out = [...chats];
  for (const w of listed) {
    if (w.hostId !== hostId || seen.has(w.path)) continue;
    seen.add(w.path);
    out.push({ path: w.path, label: name(w.path, w.label) });
  }
  return out;
}

/** Whether the folder text is a path the model catalog can be asked about. */
export const catalogPath = (folder: string): string | null => {
  const t = folder.trim();
  return t.startsWith("/") || t.startsWith("~") ? t : null;
};

export function chosenModel(catalog: Catalog, pick: string | null, remembered: string | null): string | null {
  const offered = (id: string | null) => id !== null && catalog.models.some((m) => m.id === id);
  if (offered(pick)) return pick;
  if (offered(remembered)) return remembered;
  return catalog.default_model;
}

/** The effort the chosen model starts with when the user picks none. */
function defaultEffort(catalog: Catalog, model: string | null): string | null {
  const entry = catalog.models.find((m) => m.id === model);
  if (entry?.default_effort) return entry.default_effort;
  return model === catalog.default_model ? catalog.default_effort : null;
}

export function chosenEffort(
  catalog: Catalog,
  model: string | null,
  pick: string | null,
  modelPicked: boolean,
  remembered: { effort: string | null; effortModel: string | null } | null,
): string | null {
  const efforts = catalog.models.find((m) => m.id === model)?.efforts ?? [];
  if (pick !== null && efforts.includes(pick)) return pick;
  if (!modelPicked && remembered?.effort && remembered.effortModel === model && efforts.includes(remembered.effort)) {
    return remembered.effort;
  }
  return defaultEffort(catalog, model);
}

/** What the start request carries: the model and effort only where they differ from the defaults. */
export function sentChoice(catalog: Catalog, model: string | null, effort: string | null): { model?: string; effort?: string } {
  const out: { model?: string; effort?: string } = {};
  if (model !== null && model !== catalog.default_model) out.model = model;
  if (effort !== null && effort !== defaultEffort(catalog, model)) out.effort = effort;
  return out;
}

/** A branch name made from the message: "palv/" + a slug of up to five words + 4 hex digits. */
export function branchFromMessage(text: string, random: () => number = Math.random): string {
  const words = text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .split("-")
    .filter(Boolean)
    .slice(0, 5);
  const slug = words.join("-").slice(0, 40).replace(/-+$/, "") || "chat";
  let hex = "";
  for (let i = 0; i < 4; i += 1) hex += Math.floor(random() * 16).toString(16);
  return `palv/${slug}-${hex}`;
}

export const headingFor = (projectLabel: string | null): string =>
  projectLabel ? `What’s next in ${projectLabel}?` : "What should we work on?";

export const composerPlaceholder = (agentName: string | null): string =>
  `${agentName ? `Describe a task for ${agentName}` : "Describe a task"}. Type # for an issue, @ for a file`;

/** A message that only names an agent ("@codex") and says nothing for it to do. */
export function isBareDispatch(text: string, agentIds: string[]): boolean {
  const m = /^@([A-Za-z0-9_.-]+)\s*$/.exec(text.trim());
  return m !== null && agentIds.includes((m[1] ?? "").toLowerCase());
}

/** The next or previous agent of the cycler over the agents that are not blocked, wrapping;
 * null when cycling would not change the choice. */
export function cycleAgent(
  agents: readonly AgentInfo[],
  rows: readonly RuntimeRow[] | undefined,
  current: string | null,
  direction: 1 | -1,
): string | null {
  const open = offeringOrder(agents, rows).filter((a) => !readiness(a.id, rows).blocked);
  if (open.length === 0) return null;
  const at = open.findIndex((a) => a.id === current);
  if (at < 0) return (direction === 1 ? open[0] : open[open.length - 1])?.id ?? null;
  if (open.length === 1) return null;
  return open[(at + direction + open.length) % open.length]?.id ?? null;
}
