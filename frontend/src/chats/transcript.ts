// The open chats' transcript synchronisers with the page's real gateway, caches and stores.
import { subscribeGatewayEvents } from "../bridge/gatewayEvents";
import { historyRead } from "../bridge/commands";
import { attachSession, sessionApi } from "../gateway/api/sessions";
import { agentIcons } from "../gateway/client";
import type { AgentRecord } from "../gateway/model/agentIcons";
import { randomUuid } from "../gateway/model/ids";
import { onPageHide } from "../storage/storage";
import { transcriptCache } from "../storage/transcriptCache";
import { statusViewed } from "../stores/conversationStatus";
import { hostConnectionStore, onHostUp } from "../stores/hostConnection";
import { isObj, type Json } from "./model/json";
import { feedChatNotification } from "./statusFeed";
import { SessionTranscriptSync, type MemoryRecord, type TranscriptDeps } from "./transcriptSync";

/** Recent chats' live timelines, newest last. */
const memoryLimit = 20;
const memory = new Map<string, MemoryRecord>();

const transcriptDeps: TranscriptDeps = {
  sessions: sessionApi,
  attach: (host, params) => attachSession(host, params),
  subscribe: (cb) => subscribeGatewayEvents(cb),
  isConnected: (host) => hostConnectionStore.getState().conn[host]?.connected === true,
  onConnected: (cb) => onHostUp(cb),
  memory: {
    get: (key) => memory.get(key),
    set: (key, r) => {
      memory.delete(key);
      memory.set(key, r);
      while (memory.size > memoryLimit) memory.delete(memory.keys().next().value as string);
    },
  },
  stored: transcriptCache,
  historyRead: (host, session) => historyRead(host, session),
  notify: feedChatNotification,
  markViewed: (host, session, seq) => statusViewed(host, session, seq),
  fillMeta: (host, meta: Json) =>
    isObj(meta.agent_info) && typeof meta.agent_info.id === "string"
      ? { ...meta, agent_info: agentIcons.fill(host, meta.agent_info as AgentRecord) }
      : meta,
  onIconsChanged: (cb) => agentIcons.subscribe(cb),
  onPageHide: (cb) => onPageHide(cb),
  uuid: randomUuid,
  now: () => Date.now(),
};

export function openTranscript(host: string, session: string, visible: boolean): SessionTranscriptSync {
  return new SessionTranscriptSync(host, session, visible, transcriptDeps);
}

/** The in-memory record of a chat, for showing it at once before its synchroniser runs. */
export const peekTranscript = (host: string, session: string): MemoryRecord | undefined => memory.get(`${host}\u0000${session}`);

/** Forgets a chat's cached copies (after it is deleted). */
export function forgetTranscript(host: string, session: string): void {
  memory.delete(`${host}\u0000${session}`);
  void transcriptCache.forget(host, session);
}
