// The reads of the new chat screen, validated at the edge.
import { useQueries, useQuery } from "@tanstack/react-query";
import { request } from "../../gateway/client";
import { families } from "../../gateway/queries";
import {
  accountsList, agentsList, fsListing, modelCatalog, sessionRows, worktreeChoice,
} from "../../gateway/api/screens";
import { isMethodNotFound } from "../../gateway/model/errors";

export const chatsKey = (host: string) => ["newchat.chats", host];

/** The chats of each machine, for its projects and the latest agent used there. */
export function useMachineChats(hosts: string[]) {
  return useQueries({
    queries: hosts.map((host) => ({
      queryKey: chatsKey(host),
      queryFn: async () => sessionRows(await request(host, "session.list", {})),
      staleTime: 30_000,
      retry: false,
    })),
  });
}

export function useAgents(host: string | null, enabled: boolean) {
  return useQuery({
    ...families.agentsList(host ?? ""),
    enabled: host !== null && enabled,
    select: agentsList,
  });
}

export function useCatalog(host: string | null, agent: string | null, folder: string | null, enabled: boolean) {
  return useQuery({
    ...families.vantrelModels(host ?? "", agent ?? "", folder),
    enabled: host !== null && agent !== null && enabled,
    select: modelCatalog,
  });
}

export function useAccounts(host: string | null, agent: string | null, enabled: boolean) {
  return useQuery({
    queryKey: ["vantrel.accounts_list", host, agent],
    queryFn: async () => accountsList(await request(host ?? "", "vantrel.accounts_list", { vantrel: agent })),
    enabled: host !== null && agent !== null && enabled,
    staleTime: 60_000,
    retry: false,
  });
}

/** Whether the folder is a git repository and which mode the gateway suggests; null without support. */
export function useWorktreeChoice(host: string | null, path: string | null, enabled: boolean) {
  return useQuery({
    queryKey: ["worktree.choice", host, path],
    queryFn: async () => {
      try {
        return worktreeChoice(await request(host ?? "", "worktree.choice", { workspace_path: path }));
      } catch (err) {
        if (isMethodNotFound(err)) return null;
        throw err;
      }
    },
    enabled: host !== null && path !== null && path !== "" && enabled,
    staleTime: 30_000,
    retry: false,
  });
}

export function useFolderListing(host: string, path: string | null) {
  return useQuery({
    ...(path === null ? families.fsList(host, null) : families.fsListOrHome(host, path)),
    select: fsListing,
  });
}
