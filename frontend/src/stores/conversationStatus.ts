// The page-wide conversation status store; every change goes through the pure transitions.
import { createStore } from "zustand/vanilla";
import { sessionApi } from "../gateway/api/sessions";
import { hostIsUp, onHostUp } from "./hostConnection";
import { LastSeenSync } from "./lastSeenSync";
import {
  applyEvent, applySnapshot, conversationKey, freshStatus, promptAccepted, splitConversationKey, viewed,
  type ConversationStatus, type EventPayload, type Snapshot,
} from "./model/conversationStatus";

export interface ConversationStatusState {
  records: Record<string, ConversationStatus>;
}

export const conversationStatusStore = createStore<ConversationStatusState>(() => ({ records: {} }));

export const lastSeenSync = new LastSeenSync({
  isUp: hostIsUp,
  send: (host, sessionId, seq) => sessionApi.setLastSeen(host, sessionId, seq),
});
/** Starts the last-seen hand-over: sent when a host comes up and when the page hides. */
export function startConversationStatus(): () => void {
  conversationStatusStore.setState({ records: {} });
  const offUp = onHostUp(() => lastSeenSync.hostUp());
  const flush = () => lastSeenSync.flush();
  window.addEventListener("pagehide", flush);
  return () => {
    offUp();
    window.removeEventListener("pagehide", flush);
  };
}

function change(host: string, session: string, fn: (s: ConversationStatus) => ConversationStatus): void {
  const key = conversationKey(host, session);
  const records = conversationStatusStore.getState().records;
  const before = records[key];
  const after = fn(before ?? freshStatus());
  if (after === before) return;
  conversationStatusStore.setState({ records: { ...records, [key]: after } });
  if (after.seenSeq > (before?.seenSeq ?? 0)) lastSeenSync.handOver(key, after.seenSeq);
}

export const statusPromptAccepted = (host: string, session: string, observed: number) =>
  change(host, session, (s) => promptAccepted(s, observed));

export const statusSnapshot = (host: string, session: string, snap: Snapshot) =>
  change(host, session, (s) => applySnapshot(s, snap));

export const statusEvent = (host: string, session: string, payload: EventPayload, seq: number, visible: boolean) =>
  change(host, session, (s) => applyEvent(s, payload, seq, visible, Date.now()));

export const statusViewed = (host: string, session: string, through: number) =>
  change(host, session, (s) => viewed(s, through));

export interface BulkSnapshot extends Snapshot {
  hostId: string;
  sessionId: string;
  lastSeenSeq?: number;
}

/** Applies a whole list in one store update. */
export function statusSnapshots(list: BulkSnapshot[]): void {
  const records = { ...conversationStatusStore.getState().records };
  let changed = false;
  const handOvers: Array<[string, number]> = [];
  for (const e of list) {
    const key = conversationKey(e.hostId, e.sessionId);
    const before = records[key];
    let s = before ?? freshStatus();
    let reported = s.seenSeq;
    if (typeof e.lastSeenSeq === "number" && Number.isFinite(e.lastSeenSeq) && e.lastSeenSeq > s.seenSeq) {
      s = { ...s, seenSeq: e.lastSeenSeq };
      reported = e.lastSeenSeq;
    }
    s = applySnapshot(s, e);
    if (s !== before) {
      records[key] = s;
      changed = true;
    }
    if (s.seenSeq > reported) handOvers.push([key, s.seenSeq]);
  }
  if (changed) conversationStatusStore.setState({ records });
  for (const [key, seq] of handOvers) lastSeenSync.handOver(key, seq);
}

export function pruneStatuses(keep: (host: string, session: string) => boolean): void {
  const records = conversationStatusStore.getState().records;
  const kept = Object.entries(records).filter(([k]) => keep(...splitConversationKey(k)));
  if (kept.length !== Object.keys(records).length) conversationStatusStore.setState({ records: Object.fromEntries(kept) });
}

export const statusSeqOf = (host: string, session: string): number =>
  conversationStatusStore.getState().records[conversationKey(host, session)]?.statusSeq ?? 0;
