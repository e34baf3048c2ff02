// The cached session lists of the hosts and the optimistic changes applied to them, a
// project's archiving among them (it shows in the project list and its chats at once).
import type { QueryClient } from "@tanstack/query-core";
import { agentIcons, type SessionRecord } from "./client";
import { queryKeys } from "./keys";
import { sessionListCache } from "../storage/sessionCache";
import { sessionsOf } from "./model/replies";
import { sessionApi } from "./api/sessions";

export interface SessionsData {
  hostId: string;
  sessions: SessionRecord[];
}

/** Screens that show hidden sessions; while any is mounted the lists include them. */
let hiddenWanted = 0;
export const hiddenSessionsWanted = (): boolean => hiddenWanted > 0;

export async function retainHiddenSessions(client: QueryClient): Promise<() => Promise<void>> {
  hiddenWanted += 1;
  await client.invalidateQueries({ queryKey: queryKeys.sessions() });
  return async () => {
    hiddenWanted -= 1;
    await client.invalidateQueries({ queryKey: queryKeys.sessions() });
  };
}

function setSessions(client: QueryClient, host: string, fn: (list: SessionRecord[]) => SessionRecord[]): void {
  client.setQueryData<SessionsData>(queryKeys.sessions(host), (old) => ({ hostId: host, sessions: fn(old?.sessions ?? []) }));
}

export function putSession(client: QueryClient, host: string, session: SessionRecord): void {
  const filled = session.agent_info ? { ...session, agent_info: agentIcons.fill(host, session.agent_info) } : session;
  setSessions(client, host, (list) => [...list.filter((s) => s.id !== session.id), filled]);
  client.invalidateQueries({ queryKey: queryKeys.sessions(host) }).catch(() => {});
}

/** A prompt the gateway took: the chat shows running in its machine's list, its last prompt now at the latest. */
/** The agent icons learned since a host's list was read go into its cached list. */
export function fillSessionIcons(client: QueryClient, host: string): void {
  client.setQueryData<SessionsData>(queryKeys.sessions(host), (d) => {
    if (!d) return d;
    const sessions = agentIcons.fillSessions(host, d.sessions);
    return sessions === d.sessions ? d : { ...d, sessions };
  });
}

export async function promptAccepted(client: QueryClient, host: string, sessionId: string): Promise<void> {
  await client.cancelQueries({ queryKey: queryKeys.sessions(host) });
  const now = Date.now();
  setSessions(client, host, (list) =>
    list.map((s) =>
      s.id === sessionId ? { ...s, state: "running", last_prompt_ms: Math.max(s.last_prompt_ms ?? 0, now) } : s,
    ),
  );
}

/** A chat whose first prompt the gateway refused shows idle in its machine's list (a list not
 * fetched yet stays so). */
export function showSessionIdle(client: QueryClient, host: string, sessionId: string): void {
  client.setQueryData<SessionsData>(queryKeys.sessions(host), (old) =>
    old ? { ...old, sessions: old.sessions.map((s) => (s.id === sessionId ? { ...s, state: "idle" } : s)) } : old,
  );
}

/**
 * Shows a change at once, runs it on the gateway, and puts the old values back when the
 * gateway refuses (failing with its error). A list fetched meanwhile cannot undo a success.
 */
export async function changeSessions(
  client: QueryClient,
  host: string,
  matches: (s: SessionRecord) => boolean,
  values: Partial<SessionRecord>,
  run: () => Promise<unknown>,
): Promise<void> {
  const fields = Object.keys(values);
  const before = new Map<string, Partial<SessionRecord>>();
  for (const s of client.getQueryData<SessionsData>(queryKeys.sessions(host))?.sessions ?? []) {
    if (matches(s)) before.set(s.id, Object.fromEntries(fields.map((f) => [f, s[f]])));
  }
  const apply = (pick: (s: SessionRecord) => Partial<SessionRecord> | undefined) =>
    setSessions(client, host, (list) =>
      list.map((s) => {
        const v = pick(s);
        return v ? { ...s, ...v } : s;
      }),
    );
  await client.cancelQueries({ queryKey: queryKeys.sessions(host) });
  apply((s) => (before.has(s.id) ? values : undefined));
  try {
    await run();
  } catch (err) {
    apply((s) => before.get(s.id));
    client.invalidateQueries({ queryKey: queryKeys.sessions(host) }).catch(() => {});
    throw err;
  }
  apply((s) => (before.has(s.id) ? values : undefined));
}

/** The cached list of a host after a reload, with the stored icons learned and filled back. */
export function cachedSessions(host: string): { fetchedAtMs: number; sessions: SessionRecord[] } | null {
  const entry = sessionListCache.get(host);
  if (!entry) return null;
  agentIcons.learn(host, Object.entries(entry.icons).map(([id, icons]) => ({ id, ...icons })));
  return { fetchedAtMs: entry.fetchedAtMs, sessions: agentIcons.fillSessions(host, sessionsOf(entry.sessions)) };
}

interface Workspace {
  path?: unknown;
  hidden_at?: unknown;
  [k: string]: unknown;
}

/** Archives a project or brings it back: the project list and its chats show it at once;
 * refused, the project's mark is put back. The list is read again either way. */
export async function setProjectArchived(client: QueryClient, host: string, path: string, archived: boolean): Promise<void> {
  const key = queryKeys.workspaces(host);
  await client.cancelQueries({ queryKey: key });
  const old = client.getQueryData<Workspace[]>(key)?.find((w) => w.path === path)?.hidden_at;
  const setHidden = (v: unknown) =>
    client.setQueryData<Workspace[]>(key, (list) =>
      list?.map((w) => {
        if (w.path !== path) return w;
        const next = { ...w };
        if (v === undefined) delete next.hidden_at;
        else next.hidden_at = v;
        return next;
      }),
    );
  setHidden(archived ? Date.now() : undefined);
  try {
    await changeSessions(client, host, (s) => s.workspace_path === path, { workspace_hidden_at: archived ? Date.now() : undefined }, () =>
      sessionApi.setProjectHidden(host, path, archived),
    );
  } catch (err) {
    setHidden(old);
    throw err;
  } finally {
    client.invalidateQueries({ queryKey: key }).catch(() => {});
  }
}
