// Readiness of the agent runtimes on a machine (`vantrel.status` rows): kinds, words, counts,
// the order agents are offered in and the agent chosen for a new chat.
export interface RuntimeRow {
  vantrel: string;
  label: string;
  installed: boolean;
  auth?: string;
  undetermined?: boolean;
  detail?: string;
  version?: string;
  auth_methods?: AuthMethodRow[];
  subscription_url?: string;
  can_uninstall?: boolean;
}

export interface AuthMethodRow {
  id: string;
  kind?: string;
  label?: string;
  hint?: string;
  command?: string;
  secret_label?: string;
}

type ReadinessKind = "connected" | "unverified" | "unchecked" | "signin" | "missing";

interface Readiness {
  kind: ReadinessKind;
  word: string | null;
  dot: "green" | "orange" | "muted";
  tone: "secondary" | "tertiary" | "orange";
  detail: string;
  blocked: boolean;
}

const table: Record<ReadinessKind, Pick<Readiness, "word" | "dot" | "tone">> = {
  connected: { word: "Connected", dot: "green", tone: "secondary" },
  unverified: { word: "Sign-in unknown", dot: "muted", tone: "tertiary" },
  unchecked: { word: null, dot: "muted", tone: "tertiary" },
  signin: { word: "Needs sign-in", dot: "orange", tone: "orange" },
  missing: { word: "Not installed", dot: "muted", tone: "tertiary" },
};

export function kindOf(row: RuntimeRow | undefined): ReadinessKind {
  if (!row || row.undetermined) return "unchecked";
  if (!row.installed) return "missing";
  if (row.auth === "yes") return "connected";
  if (row.auth === "no") return "signin";
  return "unverified";
}

export function readiness(agentId: string, rows: readonly RuntimeRow[] | undefined): Readiness {
  const row = rows?.find((r) => r.vantrel === agentId);
  const kind = kindOf(row);
  const base = table[kind];
  return {
    ...base,
    kind,
    word: kind === "unchecked" && row?.undetermined ? "Couldn't check" : base.word,
    detail: row?.detail ?? "",
    blocked: kind === "signin" || kind === "missing",
  };
}

const kindOrder: Record<ReadinessKind, number> = { connected: 0, unverified: 1, unchecked: 1, signin: 2, missing: 3 };

/** Words of the setup wizard's bars. */
export const stateWords: Record<ReadinessKind, string> = {
  connected: "has credentials",
  unverified: "sign-in unknown",
  unchecked: "couldn't be checked",
  signin: "needs sign-in",
  missing: "not installed",
};

export interface Counts {
  total: number;
  installed: number;
  needsSignIn: number;
  ready: number;
  unverified: number;
  signInLabels: string[];
}

export function counts(rows: readonly RuntimeRow[]): Counts {
  const installed = rows.filter((r) => r.installed);
  const signin = installed.filter((r) => kindOf(r) === "signin");
  return {
    total: rows.length,
    installed: installed.length,
    needsSignIn: signin.length,
    ready: installed.length - signin.length,
    unverified: installed.filter((r) => kindOf(r) === "unverified").length,
    signInLabels: signin.map((r) => r.label),
  };
}

export const signInCountText = (n: number) => `${n} need${n === 1 ? "s" : ""} sign-in`;

/** "No agents installed", or "N agents ready, K needs sign-in". */
export function summaryText(c: Counts): string {
  if (c.ready === 0 && c.needsSignIn === 0) return "No agents installed";
  const parts: string[] = [];
  if (c.ready > 0) parts.push(`${c.ready} agent${c.ready === 1 ? "" : "s"} ready`);
  if (c.needsSignIn > 0) parts.push(signInCountText(c.needsSignIn));
  return parts.join(", ");
}

export interface AgentInfo {
  id: string;
  display_name?: string;
}

export function offeringOrder<A extends AgentInfo>(agents: readonly A[], rows: readonly RuntimeRow[] | undefined): A[] {
  return agents
    .map((a, i) => ({ a, i, k: kindOrder[readiness(a.id, rows).kind] }))
    .sort((x, y) => x.k - y.k || x.i - y.i)
    .map((x) => x.a);
}

function usableDefault(agents: readonly AgentInfo[], defaultId: string | null, rows: readonly RuntimeRow[] | undefined): string | null {
  if (!defaultId || !readiness(defaultId, rows).blocked) return defaultId;
  const first = offeringOrder(agents, rows).find((a) => !readiness(a.id, rows).blocked);
  return first ? first.id : defaultId;
}

interface ChatForAgent {
  hostId: string;
  agentId: string;
  lastPromptMs: number;
  createdMs: number;
}

export function agentForNewChat(a: {
  explicit: string | null;
  remembered: string | null;
  chats: readonly ChatForAgent[];
  hostId: string;
  agents: readonly AgentInfo[];
  defaultId: string | null;
  rows: readonly RuntimeRow[] | undefined;
}): string | null {
  if (a.explicit) return a.explicit;
  const usable = (id: string) => a.agents.some((x) => x.id === id) && !readiness(id, a.rows).blocked;
  if (a.remembered && usable(a.remembered)) return a.remembered;
  let best: ChatForAgent | null = null;
  for (const c of a.chats) {
    if (c.hostId !== a.hostId || !usable(c.agentId)) continue;
    if (!best || c.lastPromptMs > best.lastPromptMs || (c.lastPromptMs === best.lastPromptMs && c.createdMs > best.createdMs)) best = c;
  }
  if (best) return best.agentId;
  return usableDefault(a.agents, a.defaultId, a.rows);
}

/** The analytics id of an agent: its own id when it is a plain one, else "custom". */
export const analyticsAgentId = (id: string) => (/^[a-z0-9][a-z0-9_-]{0,39}$/.test(id) ? id : "custom");

/** A machine's agents split for showing: installed (or being uninstalled, by any uninstall
 * record), and the available rest, of which those with an install record are always shown and
 * the others only while the available section is open. */
export function installedAndAvailable(
  rows: readonly RuntimeRow[],
  hasJob: (kind: "install" | "uninstall", row: RuntimeRow) => boolean,
): { installed: RuntimeRow[]; installing: RuntimeRow[]; folded: RuntimeRow[] } {
  const installed = rows.filter((r) => r.installed || hasJob("uninstall", r));
  const available = rows.filter((r) => !installed.includes(r));
  return { installed, installing: available.filter((r) => hasJob("install", r)), folded: available.filter((r) => !hasJob("install", r)) };
}
