// The file search of a chat's or a folder's files (`fs.search`); the hits are read by the caller.
import { request } from "../client";

export type FileSearchScope = { session_id: string } | { workspace_path: string };

export const fileApi = {
  search: (host: string, scope: FileSearchScope, query: string) => request(host, "fs.search", { ...scope, query }),
};
