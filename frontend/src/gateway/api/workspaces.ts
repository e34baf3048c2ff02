// The projects of a machine (`workspace.list`) and a project's archiving, which its chats show too.
import type { QueryClient } from "@tanstack/query-core";
import { listReply } from "../client";
import { queryKeys } from "../keys";
import { changeSessions } from "../sessions";
import { sessionApi } from "./sessions";

export const workspaceApi = {
  list: (host: string) => listReply(host, "workspace.list", {}, "workspaces"),
};

interface Workspace {
  path?: unknown;
  hidden_at?: unknown;
  [k: string]: unknown;
}

/** Archives a project or brings it back: the project list and its chats show it at once;
 * refused, the project's mark is put back. The list is read again either way. */
export async function setProjectArchived(client: QueryClient, host: string, path: string, archived: boolean): Promise<void> {
  const key = queryKeys.workspaces(host);
  await client.cancelQueries({ queryKey: key });
  const old = client.getQueryData<Workspace[]>(key)?.find((w) => w.path === path)?.hidden_at;
  const setHidden = (v: unknown) =>
    client.setQueryData<Workspace[]>(key, (list) =>
      list?.map((w) => {
        if (w.path !== path) return w;
        const next = { ...w };
        if (v === undefined) delete next.hidden_at;
        else next.hidden_at = v;
        return next;
      }),
    );
  setHidden(archived ? Date.now() : undefined);
  try {
    await changeSessions(client, host, (s) => s.workspace_path === path, { workspace_hidden_at: archived ? Date.now() : undefined }, () =>
      sessionApi.setProjectHidden(host, path, archived),
    );
  } catch (err) {
    setHidden(old);
    throw err;
  } finally {
    client.invalidateQueries({ queryKey: key }).catch(() => {});
  }
}
