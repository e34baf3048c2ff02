// The reads of the new chat screen, validated at the edge.
import { useSyncExternalStore } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { agentApi } from "../../gateway/api/agents";
import { queryKeys } from "../../gateway/keys";
import { families, type ModelsResult } from "../../gateway/queries";
import { accountsList, fsListing, modelCatalog } from "../../gateway/api/screens";
import { worktreeApi } from "../../gateway/api/worktrees";
import { isMethodNotFound } from "../../gateway/model/errors";

/** Whether a machine's projects are known: the chat list has answered in this page load (its
 * stored copy does not count) and the project list has settled, either of them as a failure. */
export function useProjectsLoaded(host: string | null): boolean {
  const client = useQueryClient();
  const read = () => {
    if (host === null) return false;
    const list = client.getQueryState(queryKeys.sessions(host));
    const kept = client.getQueryState(queryKeys.workspaces(host));
    const listed = list !== undefined && (list.dataUpdateCount > 0 || list.status === "error");
    return listed && kept !== undefined && kept.status !== "pending";
  };
  return useSyncExternalStore((cb) => client.getQueryCache().subscribe(cb), read);
}

/** The agent's models for the folder. While the folder's own read is under way, the most useful
 * catalog kept for the same machine and agent stands in: the one read without a folder, else the
 * one updated last; so a folder filled in or changed does not take the model menu away. */
export function useCatalog(host: string | null, agent: string | null, folder: string | null, enabled: boolean) {
  const client = useQueryClient();
  const family = families.vantrelModels(host ?? "", agent ?? "", folder);
  return useQuery({
    ...family,
    enabled: host !== null && agent !== null && enabled,
    select: modelCatalog,
    placeholderData: () => keptCatalog(client.getQueryCache().findAll({ queryKey: family.queryKey.slice(0, 3) })) as ModelsResult | undefined,
  });
}

interface KeptQuery {
  queryKey: readonly unknown[];
  state: { data: unknown; dataUpdatedAt: number };
}

/** Of the catalogs kept for one machine and agent: the one without a folder, else the newest. */
function keptCatalog(queries: readonly KeptQuery[]): unknown {
  const read = queries.filter((q) => q.state.data !== undefined);
  const bare = read.find((q) => q.queryKey[3] === null);
  if (bare) return bare.state.data;
  let newest: KeptQuery | undefined;
  for (const q of read) if (!newest || q.state.dataUpdatedAt > newest.state.dataUpdatedAt) newest = q;
  return newest?.state.data;
}

export function useAccounts(host: string | null, agent: string | null, enabled: boolean) {
  return useQuery({
    queryKey: queryKeys.vantrelAccounts(host, agent),
    queryFn: async () => accountsList(await agentApi.accounts(host ?? "", agent ?? "")),
    enabled: host !== null && agent !== null && enabled,
    staleTime: 60_000,
    retry: false,
  });
}

/** Whether the folder is a git repository and which mode the gateway suggests; null without support. */
export function useWorktreeChoice(host: string | null, path: string | null, enabled: boolean) {
  return useQuery({
    queryKey: queryKeys.worktreeChoice(host, path),
    queryFn: async () => {
      try {
        return await worktreeApi.choice(host ?? "", path ?? "");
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
