// The collaboration methods: those a chat sends with (`collab.send`, its delivery check,
// reception, who the chat is, another chat's transcript as a reference), and the machine's
// collaboration settings, links, agents, chats and chat tree. Answers go to the caller's reader.
import { listReply, request, wholeReply, type GatewayCall } from "../client";
import { queryKeys } from "../keys";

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
