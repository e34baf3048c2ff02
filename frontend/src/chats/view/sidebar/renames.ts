// Renaming from the sidebar: a chat (as the chat's own rename does, with its toasts) and a
// project (an empty name clears the project's label).
import type { QueryClient } from "@tanstack/query-core";
import { errorText } from "../../../gateway/model/errors";
import { errorToast, toast } from "../../../ui/toasts";
import { renameChatFromField, setProjectName } from "../../viewerState";

export function renameChatFromSidebar(client: QueryClient, host: string, session: string, name: string, current: string): void {
  renameChatFromField(client, host, session, name, current).then(
    (title) => title !== null && toast(`Renamed to “${title}”`),
    (err: unknown) => errorToast(`Couldn’t rename: ${errorText(err)}`),
  );
}

export function renameProjectFromSidebar(client: QueryClient, host: string, path: string, name: string, current: string): void {
  const label = name.trim();
  if (label === current) return;
  setProjectName(client, host, path, label).then(
    () => toast(label === "" ? "Project name cleared" : `Renamed to “${label}”`),
    (err: unknown) => errorToast(`Couldn’t rename: ${errorText(err)}`),
  );
}
