// One pass of the chat list's long poll of `session.list`, with the fallback for gateways
// that do not know its long-poll parameters.
import { isInvalidParams } from "./errors";
import { readReply, replyList, sessionsOf, type SessionRow } from "./replies";

export interface ListCursor {
  version: number;
  hidden: boolean;
}

export type ListPass = { unchanged: true } | { unchanged: false; sessions: SessionRow[]; cursor?: ListCursor };

export const longPollWaitMs = 20_000;

export type SessionListCall = (params: Record<string, unknown>) => Promise<Record<string, unknown> | null | undefined>;

export async function sessionListPass(
  host: string,
  cursor: ListCursor | undefined,
  includeHidden: boolean,
  noLongPoll: Set<string>,
  call: SessionListCall,
): Promise<ListPass> {
  let reply: Record<string, unknown> | null | undefined;
  if (noLongPoll.has(host)) {
    reply = await call({});
  } else {
    const usable = cursor !== undefined && cursor.hidden === includeHidden ? cursor : undefined;
    const params: Record<string, unknown> = usable
      ? { since_version: usable.version, wait_ms: longPollWaitMs, include_hidden: includeHidden }
      : { include_hidden: includeHidden };
    try {
      reply = await call(params);
    } catch (err) {
      if (!isInvalidParams(err)) throw err;
      noLongPoll.add(host);
      reply = await call({});
    }
  }
  const r = reply ?? {};
  if (r.unchanged === true) return { unchanged: true };
  const sessions = sessionsOf(readReply("session.list", replyList, r.sessions, ["sessions"]));
  const pass: ListPass = { unchanged: false, sessions };
  if (typeof r.list_version === "number") pass.cursor = { version: r.list_version, hidden: includeHidden };
  return pass;
}
