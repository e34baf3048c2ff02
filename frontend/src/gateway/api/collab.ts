// The collaboration methods: those a chat sends with (`collab.send`, its delivery check,
// reception, who the chat is, another chat's transcript as a reference), and the machine's
// collaboration settings, links, agents, chats and chat tree. Answers go to the caller's reader.
import type { QueryClient } from "@tanstack/query-core";
import { listReply, request, wholeReply, type GatewayCall } from "../client";
import { queryKeys } from "../keys";
import { collabSettings, type CollabSettings } from "./screens";

export function collabCalls(call: GatewayCall) {
  return {
    /** A message to another chat; `params` carries the recipient, text, request id and hops. */
    send: (host: string, params: Record<string, unknown>) => call(host, "collab.send", params).then(() => {}),
    messageStatus: (host: string, session: string, message: string) =>
      call(host, "collab.message_status", { session_id: session, message_id: message }),
    setReception: (host: string, session: string, paused: boolean) =>
      call(host, "collab.set_reception", { session_id: session, paused }).then(() => {}),
    whoami: (host: string, session: string) => call(host, "collab.whoami", { session_id: session }),
    transcript: (host: string, session: string, reader: string | null) =>
      call(host, "collab.transcript", { session_id: session, reader }),
  };
}

export type CollabCalls = ReturnType<typeof collabCalls>;

export const collabApi = {
  ...collabCalls(request),
  settings: (host: string) => wholeReply(host, "collab.settings"),
  setSettings: (host: string, settings: unknown) => wholeReply(host, "collab.set_settings", { settings }),
  links: (host: string) => listReply(host, "collab.links", {}, "links"),
  agents: (host: string, localOnly = false) => listReply(host, "collab.agents", { local_only: localOnly }, "agents"),
  chats: (host: string, given: { session_id: string; query: string | null; limit: number }) =>
    request(host, "collab.chats", { include_archived: false, local_only: false, ...given }),
  tree: (host: string, sessionId: string) => request(host, "collab.tree", { session_id: sessionId }),
};

export const collabQueries = {
  /** Who the chat is to the other chats (its handle); it does not change while the chat lives. */
  whoami: (host: string, session: string) => ({
    queryKey: queryKeys.collabWhoami(host, session),
    queryFn: () => collabApi.whoami(host, session),
    staleTime: Infinity,
    retry: false as const,
  }),
};

/** After a failed save: the keys that change changed return to their old values, the rest stays. */
export function rollback(current: CollabSettings, before: CollabSettings, change: Partial<CollabSettings>): CollabSettings {
  const back = Object.fromEntries(Object.keys(change).filter((k): k is keyof CollabSettings => k in before).map((k) => [k, before[k]]));
  return { ...current, ...back };
}

/** Saves a change of the collaboration settings: shown at once; the settings that come back
 * replace them only while no later change was made (`isLatest`); refused, what the change
 * changed goes back. Nothing is sent before the settings were read. */
export async function saveCollabSettings(
  client: QueryClient,
  host: string,
  patch: Partial<CollabSettings>,
  isLatest: () => boolean,
): Promise<void> {
  const key = queryKeys.collabSettings(host);
  const before = client.getQueryData<CollabSettings>(key);
  if (!before) return;
  const merged = { ...before, ...patch };
  client.setQueryData(key, merged);
  try {
    const saved = collabSettings(await collabApi.setSettings(host, merged));
    if (isLatest()) client.setQueryData(key, saved);
  } catch (err) {
    client.setQueryData<CollabSettings>(key, (cur) => (cur ? rollback(cur, before, patch) : before));
    throw err;
  }
}
