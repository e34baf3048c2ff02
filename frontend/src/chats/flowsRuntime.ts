// The page's chat flows and chat-action controllers, wired to the gateway, the fleet engine,
// the caches, the toasts and the navigation.
import type { QueryClient } from "@tanstack/query-core";
import { historyForget } from "../bridge/commands";
import { collabApi } from "../gateway/api/collab";
import { sessionApi } from "../gateway/api/sessions";
import { makeRequestId, type SessionRecord } from "../gateway/client";
import { errorText } from "../gateway/model/errors";
import { putSession, setProjectArchived } from "../gateway/sessions";
import { goNewChat, navigate, navStore } from "../navigation/store";
import { hostHealth } from "../stores/hostConnection";
import type { ActionDeps } from "./actions";
import { ChatFlows } from "./flows";
import { notices } from "./notices";
import { markPromptAccepted } from "./fleet";
import { fleetEngine, sidebarChats } from "./fleetRuntime";
import { projectName } from "./model/fleet";
import { forgetTranscript } from "./transcript";
import { markRead, renameChat, setChatArchived, setPinned } from "./viewerState";

let flows: ChatFlows | null = null;
let flowsClient: QueryClient | null = null;

const offline = (host: string) => hostHealth(host) === "offline";

function openNow() {
  const v = navStore.getState().view;
  return v.kind === "chat" ? { hostId: v.hostId, sessionId: v.sessionId } : null;
}

/** The page's chat flows (made on first use with the application's query client). */
export function chatFlows(client: QueryClient): ChatFlows {
  if (flows && flowsClient === client) return flows;
  flowsClient = client;
  flows = new ChatFlows({
    rows: () => fleetEngine()?.store.getState().liveRows ?? [],
    fleetRows: () => fleetEngine()?.store.getState().fleetRows ?? [],
    sidebarOrder: sidebarChats,
    sessions: sessionApi,
    offline,
    holdArchived: (host, session, archived) => fleetEngine()?.holdArchived(host, session, archived) ?? (() => {}),
    writeHidden: (host, session, hidden) => setChatArchived(client, host, session, hidden),
    writeProjectHidden: (host, path, hidden) => setProjectArchived(client, host, path, hidden),
    projectName: (host, path) => projectName(path, fleetEngine()?.store.getState().projectLabels.get(`${host}\u0000${path}`)),
    markDeleted: (host, session) => fleetEngine()?.markDeleted(host, session),
    forgetTranscript,
    historyForget,
    putSession: (host, session) => putSession(client, host, session as SessionRecord),
    markRead,
    open: openNow,
    openChat: (hostId, sessionId) => navigate({ kind: "chat", hostId, sessionId }),
    openNew: () => goNewChat(),
    notice: (text, action) => notices.toast(text, action),
    errorNotice: (text) => {
      notices.errorToast(text);
    },
    dismiss: (id) => notices.dismissToast(id),
    errorText,
  });
  return flows;
}

/** The gateway side of a chat's action controller. */
export function actionDeps(client: QueryClient): ActionDeps {
  const f = chatFlows(client);
  return {
    sessions: sessionApi,
    collab: collabApi,
    fork: (host, session) => f.fork(host, session),
    deleteConversation: (host, session) => f.deleteConversation(host, session),
    markRunning: (host, session) => markPromptAccepted(client, host, session),
    rename: (host, session, title) => renameChat(client, host, session, title),
    setPinned: (host, session, pinned) => setPinned(client, host, session, pinned),
    toast: (text, id) => notices.toast(text, undefined, id),
    errorToast: (text) => {
      notices.errorToast(text);
    },
    dismiss: (id) => notices.dismissToast(id),
    clipboard: (text) => navigator.clipboard.writeText(text),
    requestId: makeRequestId,
    errorText,
    later: (fn, ms) => {
      const t = setTimeout(fn, ms);
      return () => clearTimeout(t);
    },
    now: () => Date.now(),
  };
}
