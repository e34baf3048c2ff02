// The stored form of the session-list cache, its validation and its change fingerprint.

export interface CachedSession {
  id: string;
  workspace_path: string;
  agent_info: { id: string; icon_light?: string | null; icon_dark?: string | null; [k: string]: unknown };
  created_at_ms: number;
  [key: string]: unknown;
}

export interface HostSessions {
  fetchedAtMs: number;
  sessions: CachedSession[];
  icons: Record<string, { icon_light: string | null; icon_dark: string | null }>;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

export const isCachedSession = (s: unknown): s is CachedSession =>
  isObj(s) &&
  typeof s.id === "string" &&
  typeof s.workspace_path === "string" &&
  isObj(s.agent_info) &&
  typeof s.agent_info.id === "string" &&
  typeof s.created_at_ms === "number";

export function sessionCacheFromBare(bare: unknown): Record<string, HostSessions> {
  if (!isObj(bare)) return {};
  const out: Record<string, HostSessions> = {};
  for (const [host, v] of Object.entries(bare)) {
    if (!isObj(v)) continue;
    const icons: HostSessions["icons"] = {};
    if (isObj(v.icons)) {
      for (const [agent, i] of Object.entries(v.icons)) {
        if (!isObj(i)) continue;
        const light = typeof i.icon_light === "string" ? i.icon_light : null;
        const dark = typeof i.icon_dark === "string" ? i.icon_dark : null;
        if (light !== null || dark !== null) icons[agent] = { icon_light: light, icon_dark: dark };
      }
    }
    const sessions = (Array.isArray(v.sessions) ? v.sessions : []).filter(isCachedSession).map((s) => {
      const i = icons[s.agent_info.id];
      return i ? { ...s, agent_info: { ...s.agent_info, ...i } } : s;
    });
    out[host] = {
      fetchedAtMs: typeof v.fetchedAtMs === "number" && Number.isFinite(v.fetchedAtMs) ? v.fetchedAtMs : 0,
      sessions,
      icons,
    };
  }
  return out;
}

/** The stored form: each agent's icons once per host instead of once per session. */
export function sessionCacheToBare(cache: Record<string, { fetchedAtMs: number; sessions: CachedSession[] }>): unknown {
  const out: Record<string, unknown> = {};
  for (const [host, entry] of Object.entries(cache)) {
    const icons: Record<string, { icon_light: string | null; icon_dark: string | null }> = {};
    const sessions = entry.sessions.map((s) => {
      const { icon_light, icon_dark, ...agent } = s.agent_info;
      if (icon_light || icon_dark) icons[agent.id] = { icon_light: icon_light ?? null, icon_dark: icon_dark ?? null };
      return { ...s, agent_info: agent };
    });
    out[host] = { fetchedAtMs: entry.fetchedAtMs, sessions, icons };
  }
  return out;
}

const fingerprintFields = [
  "id", "last_seq", "state", "title", "hidden_at", "pinned_at", "workspace_label",
  "workspace_hidden_at", "last_seen_seq", "pending_approvals", "archived",
] as const;

export function sessionsFingerprint(sessions: Array<Record<string, unknown>>): string {
  return JSON.stringify(
    sessions.map((s) => [...fingerprintFields.map((f) => s[f] ?? null), (s.agent_info as Obj | undefined)?.id ?? null]),
  );
}
