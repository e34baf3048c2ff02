// The collaboration methods a chat sends with (`collab.send`, its delivery check, reception,
// who the chat is, another chat's transcript as a reference). Answers go to the caller's reader.
import { request, type GatewayCall } from "../client";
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

export const collabApi = collabCalls(request);

export const collabQueries = {
  /** Who the chat is to the other chats (its handle); it does not change while the chat lives. */
  whoami: (host: string, session: string) => ({
    queryKey: queryKeys.collabWhoami(host, session),
    queryFn: () => collabApi.whoami(host, session),
    staleTime: Infinity,
    retry: false as const,
  }),
};
