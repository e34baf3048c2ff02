// A folder's listing (`fs.list`), the file search of a chat's or a folder's files (`fs.search`;
// the hits are read by the caller) and a new folder (`fs.mkdir`).
import type { QueryClient } from "@tanstack/query-core";
import { request, wholeReply } from "../client";
import { queryKeys } from "../keys";
import { fsListing } from "./screens";

export type FileSearchScope = { session_id: string } | { workspace_path: string };

export const fileApi = {
  /** A folder's listing; no path lists the home folder. */
  list: (host: string, given: { path?: string }) => wholeReply(host, "fs.list", given),
  search: (host: string, scope: FileSearchScope, query: string) => request(host, "fs.search", { ...scope, query }),
};

/** Makes a folder in `parent`; its listing is kept for the browser that opens it next. */
export async function makeFolder(client: QueryClient, host: string, parent: string, name: string) {
  const made = fsListing(await wholeReply(host, "fs.mkdir", { parent, name }));
  client.setQueryData(queryKeys.folder(host, made.path), made);
  return made;
}
