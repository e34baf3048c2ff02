// What the user decides about chats and projects (names, pins, archiving, read cursors), kept
// on the machine that holds them: each change shows at once and is undone when refused. A
// project's archiving is its list's own change (gateway/sessions).
import type { QueryClient } from "@tanstack/query-core";
import { sessionApi } from "../gateway/api/sessions";
import { queryKeys } from "../gateway/keys";
import { changeSessions } from "../gateway/sessions";
import { statusViewed } from "../stores/conversationStatus";
import { fleetEngine } from "./fleetRuntime";

const byId = (id: string) => (s: { id: string }) => s.id === id;

/** Renames a chat; a blank name is refused before anything is sent. */
export async function renameChat(client: QueryClient, host: string, session: string, name: string): Promise<void> {
  const title = name.trim();
  if (title === "") throw new Error("a chat name can't be blank");
  await changeSessions(client, host, byId(session), { title }, () => sessionApi.setTitle(host, session, title));
}

/** From a rename field: nothing when blank or unchanged, else the new title. */
export async function renameChatFromField(
  client: QueryClient, host: string, session: string, name: string, current: string,
): Promise<string | null> {
  const title = name.trim();
  if (title === "" || title === current) return null;
  await renameChat(client, host, session, title);
  return title;
}

export async function setProjectName(client: QueryClient, host: string, path: string, name: string): Promise<void> {
  const trimmed = name.trim();
  const label = trimmed === "" ? null : trimmed;
  try {
    await changeSessions(client, host, (s) => s.workspace_path === path, { workspace_label: label ?? undefined }, () =>
      sessionApi.setProjectLabel(host, path, label),
    );
  } finally {
    client.invalidateQueries({ queryKey: queryKeys.workspaces(host) }).catch(() => {});
  }
}

export async function setPinned(client: QueryClient, host: string, session: string, pinned: boolean): Promise<void> {
  await changeSessions(client, host, byId(session), { pinned_at: pinned ? Date.now() : undefined }, () =>
    sessionApi.setPinned(host, session, pinned),
  );
}

export async function setChatArchived(client: QueryClient, host: string, session: string, archived: boolean): Promise<void> {
  await changeSessions(client, host, byId(session), { hidden_at: archived ? Date.now() : undefined }, () =>
    sessionApi.setHidden(host, session, archived),
  );
}

/** Marks a chat read through its last sequence; the status store sends it to the gateway, and
 * the fleet takes it as observed. */
export function markRead(host: string, session: string, lastSeq: number): void {
  statusViewed(host, session, lastSeq);
  fleetEngine()?.observe(host, session, lastSeq);
}
