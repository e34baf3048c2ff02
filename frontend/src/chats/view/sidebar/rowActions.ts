// What the sidebar's chat and project menus do: pin, fork and open, and the two questions they
// ask first (deleting a chat, archiving a project), one of each at a time.
import type { QueryClient } from "@tanstack/query-core";
import { createStore } from "zustand/vanilla";
import { errorText } from "../../../gateway/model/errors";
import { navigate } from "../../../navigation/store";
import { chatFlows } from "../../flowsRuntime";
import type { ChatRow } from "../../model/fleet";
import { notices } from "../../notices";
import { setPinned } from "../../viewerState";

export function pinFromSidebar(client: QueryClient, row: ChatRow): void {
  setPinned(client, row.hostId, row.sessionId, row.pinnedAtMs === null).catch((err: unknown) => notices.errorToast(`Couldn’t pin: ${errorText(err)}`));
}

/** Forks the chat behind a "Forking…" notice and opens the new chat. */
export function forkFromSidebar(client: QueryClient, row: ChatRow): void {
  const id = `fork-${row.hostId}-${row.sessionId}`;
  notices.toast("Forking…", undefined, id);
  chatFlows(client)
    .fork(row.hostId, row.sessionId)
    .then(
      (created) => {
        notices.dismissToast(id);
        navigate({ kind: "chat", hostId: row.hostId, sessionId: created.id });
      },
      (err: unknown) => {
        notices.dismissToast(id);
        notices.errorToast(`Couldn’t fork: ${errorText(err)}`);
      },
    );
}

export interface SidebarQuestions {
  /** The chat asked about before deleting it; a failed delete keeps the dialog with its error. */
  deleting: { hostId: string; sessionId: string; title: string; busy: boolean; error: string | null } | null;
  /** The project asked about before archiving it. */
  archiving: { hostId: string; path: string; name: string; chats: number } | null;
}

export const sidebarQuestions = createStore<SidebarQuestions>(() => ({ deleting: null, archiving: null }));

export function askDelete(row: ChatRow, title: string): void {
  sidebarQuestions.setState({ deleting: { hostId: row.hostId, sessionId: row.sessionId, title, busy: false, error: null } });
}

export function cancelDelete(): void {
  if (sidebarQuestions.getState().deleting?.busy) return;
  sidebarQuestions.setState({ deleting: null });
}

export async function confirmDelete(client: QueryClient): Promise<void> {
  const d = sidebarQuestions.getState().deleting;
  if (!d || d.busy) return;
  sidebarQuestions.setState({ deleting: { ...d, busy: true, error: null } });
  try {
    await chatFlows(client).deleteConversation(d.hostId, d.sessionId);
    sidebarQuestions.setState({ deleting: null });
  } catch (err) {
    sidebarQuestions.setState({ deleting: { ...d, busy: false, error: errorText(err) } });
  }
}

export function askArchiveProject(p: { hostId: string; path: string; name: string; chats: number }): void {
  sidebarQuestions.setState({ archiving: p });
}

export function answerArchiveProject(client: QueryClient, archive: boolean): void {
  const a = sidebarQuestions.getState().archiving;
  sidebarQuestions.setState({ archiving: null });
  if (a && archive) chatFlows(client).archiveProject(a.hostId, a.path);
}
