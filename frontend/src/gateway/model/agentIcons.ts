// Per host, the icons of each agent as learned from agent lists. Records filled with icons are
// reused while their visible fields are unchanged, so lists re-render only on real changes.

export interface AgentIcons {
  icon_light?: string | null;
  icon_dark?: string | null;
}

export interface AgentRecord extends AgentIcons {
  id: string;
  display_name?: string;
  description?: string;
  notes?: string;
  subscription_url?: string;
  [key: string]: unknown;
}

/** The name a chat's agent is shown by: the record's display name, else its id; "" when it has neither. */
export function agentShownName(info: unknown): string {
  if (typeof info !== "object" || info === null) return "";
  const { display_name: name, id } = info as { display_name?: unknown; id?: unknown };
  if (typeof name === "string" && name.trim() !== "") return name;
  return typeof id === "string" ? id : "";
}

const memoFields = ["id", "display_name", "description", "notes", "icon_light", "icon_dark", "subscription_url"] as const;

export class AgentIconCache {
  #icons = new Map<string, Map<string, AgentIcons>>();
  #filled = new Map<string, { source: AgentRecord; icons: AgentIcons | undefined; out: AgentRecord }>();
  #listeners = new Set<() => void>();

  get(host: string, agentId: string): AgentIcons | undefined {
    return this.#icons.get(host)?.get(agentId);
  }

  entries(host: string): Record<string, AgentIcons> {
    return Object.fromEntries(this.#icons.get(host) ?? []);
  }

  subscribe(cb: () => void): () => void {
    this.#listeners.add(cb);
    return () => this.#listeners.delete(cb);
  }

  /** Learns icons from an agent list (or stored icons); tells listeners once when anything changed. */
  learn(host: string, agents: Iterable<AgentRecord | ({ id: string } & AgentIcons)>): void {
    let changed = false;
    let perHost = this.#icons.get(host);
    for (const a of agents) {
      if (typeof a.id !== "string") continue;
      const light = a.icon_light ?? null;
      const dark = a.icon_dark ?? null;
      if (light === null && dark === null) continue;
      const old = perHost?.get(a.id);
      if (old && (old.icon_light ?? null) === light && (old.icon_dark ?? null) === dark) continue;
      if (!perHost) {
        perHost = new Map();
        this.#icons.set(host, perHost);
      }
      perHost.set(a.id, { icon_light: light, icon_dark: dark });
      changed = true;
    }
    if (changed) for (const cb of [...this.#listeners]) cb();
  }

  /** The agent record with the cached icons first, then its own; the same object while unchanged. */
  fill(host: string, agent: AgentRecord): AgentRecord {
    const icons = this.get(host, agent.id);
    const key = `${host}\u0000${agent.id}`;
    const prev = this.#filled.get(key);
    if (prev && prev.icons === icons && memoFields.every((f) => prev.source[f] === agent[f])) return prev.out;
    const light = icons?.icon_light ?? agent.icon_light ?? null;
    const dark = icons?.icon_dark ?? agent.icon_dark ?? null;
    // A record that already carries these icons (a list filled before) is its own answer.
    const out = agent.icon_light === light && agent.icon_dark === dark ? agent : { ...agent, icon_light: light, icon_dark: dark };
    this.#filled.set(key, { source: agent, icons, out });
    return out;
  }

  /** Fills each session's agent; the list is copied only when an entry changed. */
  fillSessions<S extends { agent_info?: AgentRecord | null }>(host: string, sessions: S[]): S[] {
    let out: S[] | null = null;
    sessions.forEach((s, i) => {
      if (!s.agent_info || typeof s.agent_info.id !== "string") return;
      const filled = this.fill(host, s.agent_info);
      if (filled === s.agent_info) return;
      out ??= sessions.slice();
      out[i] = { ...s, agent_info: filled };
    });
    return out ?? sessions;
  }
}
