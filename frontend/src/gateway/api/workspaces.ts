// The projects of a machine (`workspace.list`).
import { listReply } from "../client";

export const workspaceApi = {
  list: (host: string) => listReply(host, "workspace.list", {}, "workspaces"),
};
