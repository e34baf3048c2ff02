// Feeds the page-wide conversation status store (and whatever else follows chats that are not
// on screen) from the subscription notifications of a chat, in the order they arrive.
import { statusEvent, statusSnapshot } from "../stores/conversationStatus";
import { isObj, num, type Json } from "./model/json";

type StatusListener = (host: string, session: string, method: string, params: Json, visible: boolean, title: string) => void;

const listeners = new Set<StatusListener>();

/** Adds a follower of every chat notification (attention tracking); returns its removal. */
export function followChatNotifications(cb: StatusListener): () => void {
  listeners.add(cb);
  return () => listeners.delete(cb);
}

/** Applies one subscription notification of a chat to the status store and tells the followers. */
export function feedChatNotification(host: string, session: string, method: string, params: Json, visible: boolean, title: string): void {
  if (method === "snapshot") {
    const eventSeq = num(params.event_seq);
    const s = isObj(params.session) ? params.session : {};
    const meta = isObj(s.meta) ? s.meta : {};
    if (eventSeq !== undefined) {
      const pending = num(meta.pending_approvals);
      const snap: Parameters<typeof statusSnapshot>[2] = {
        state: typeof meta.state === "string" ? meta.state : null,
        lastSeq: eventSeq,
        attentionSeq: num(meta.attention_seq) ?? 0,
        pendingApprovals: pending ?? null,
        visible,
      };
      if (typeof meta.title === "string") snap.title = meta.title;
      statusSnapshot(host, session, snap);
    }
  } else if (method === "replay") {
    for (const e of Array.isArray(params.events) ? params.events : []) {
      if (isObj(e) && isObj(e.payload) && typeof e.payload.type === "string") {
        const seq = num(e.seq);
        if (seq !== undefined) statusEvent(host, session, e.payload as { type: string }, seq, visible);
      }
    }
  } else if (method === "event") {
    const e = params.event;
    const seq = num(params.seq) ?? (isObj(e) ? num(e.seq) : undefined);
    if (isObj(e) && isObj(e.payload) && typeof e.payload.type === "string" && seq !== undefined) {
      statusEvent(host, session, e.payload as { type: string }, seq, visible);
    }
  }
  for (const cb of [...listeners]) cb(host, session, method, params, visible, title);
}
