// The reads of the new chat screen, validated at the edge.
import { useSyncExternalStore } from "react";
import { useQueries, useQuery, useQueryClient } from "@tanstack/react-query";
import { gw } from "../../gateway/client";
import { queryKeys } from "../../gateway/keys";
import { families, type ModelsResult } from "../../gateway/queries";
import {
  accountsList, fsListing, githubStatus, linearStatus, modelCatalog,
} from "../../gateway/api/screens";
import { fullIssue, issueApi, issueList } from "../../gateway/api/issues";
import { sessionApi } from "../../gateway/api/sessions";
import { worktreeApi } from "../../gateway/api/worktrees";
import { errorText, isMethodNotFound } from "../../gateway/model/errors";
import { linearIssue, linearIssues, linearStatus as readLinearStatus } from "../../bridge/commands";
import { tooOldForGithub } from "../model/integrations";
import type { FullIssue, IssueBrief } from "../model/issues";

/** The chats of each machine, for its projects and the latest agent used there. */
export function useMachineChats(hosts: string[]) {
  return useQueries({
    queries: hosts.map((host) => ({
      queryKey: queryKeys.newChatChats(host),
      queryFn: () => sessionApi.rows(host),
      staleTime: 30_000,
      retry: false,
    })),
  });
}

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
    queryFn: async () => accountsList(await gw.vantrelAccountsList(host ?? "", agent ?? "")),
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

/** GitHub's state for a folder (`issue.status`); a gateway without the method is too old. */
export const githubStatusQuery = (host: string, path: string) => ({
  queryKey: queryKeys.issueStatus(host, path),
  queryFn: async () => {
    try {
      return githubStatus(await issueApi.status(host, path));
    } catch (err) {
      if (isMethodNotFound(err)) return { cli: "missing" as const, login: null, repo: null, detail: tooOldForGithub };
      throw err;
    }
  },
  staleTime: 60_000,
  retry: false,
});

export const linearStatusQuery = {
  queryKey: ["linear.status"],
  queryFn: async () => linearStatus(await readLinearStatus()),
  staleTime: Infinity,
  retry: false,
};

/** How many issues a list asks for; a source that answers with more is cut to it. */
export const issueListLimit = 20;

/** GitHub's issues of a folder: the user's open ones for no query, else those matching it. */
export const githubIssuesQuery = (host: string, path: string, query: string | null) => ({
  queryKey: queryKeys.issueList(host, path, query, query === null),
  queryFn: async (): Promise<IssueBrief[]> => (await issueApi.list(host, path, query, issueListLimit)).slice(0, issueListLimit),
  staleTime: 60_000,
  retry: false,
});

/** Linear's issues: the user's for no query, else those matching it. */
export const linearIssuesQuery = (query: string | null) => ({
  queryKey: ["linear.issues", query, query === null],
  queryFn: async (): Promise<IssueBrief[]> =>
    issueList(await linearIssues({ query, mine: query === null, limit: issueListLimit })).slice(0, issueListLimit),
  staleTime: 60_000,
  retry: false,
});

/** The user's open issues from the folder's sources: GitHub through the machine's gh when it is
 * signed in and names a repository, Linear when it is connected. */
export function useYourIssues(host: string | null, path: string, enabled: boolean) {
  const on = host !== null && path !== "" && enabled;
  const github = useQuery({ ...githubStatusQuery(host ?? "", path), enabled: on });
  const linear = useQuery(linearStatusQuery);
  const githubReady = github.data?.cli === "ready" && !!github.data.repo;
  const linearReady = linear.data?.connected === true;
  const githubList = useQuery({ ...githubIssuesQuery(host ?? "", path, null), enabled: on && githubReady });
  const linearList = useQuery({ ...linearIssuesQuery(null), enabled: on && linearReady });
  return {
    ready: on && (githubReady || linearReady),
    repo: githubReady ? (github.data?.repo ?? null) : null,
    linear: linearReady,
    github: githubReady ? (githubList.data ?? []) : [],
    linearIssues: linearReady ? (linearList.data ?? []) : [],
    loading: (githubReady && githubList.isPending) || (linearReady && linearList.isPending),
    githubError: githubReady && githubList.isError ? `GitHub: ${errorText(githubList.error)}` : null,
    linearError: linearReady && linearList.isError ? `Linear: ${errorText(linearList.error)}` : null,
  };
}

// Every whole issue fetched in this page, by provider and key (the latest fetch wins).
const knownIssues = new Map<string, FullIssue>();

/** The whole issue of this provider and key when it was fetched before in this page. */
export const knownIssue = (provider: string, key: string): FullIssue | null => knownIssues.get(`${provider}:${key}`) ?? null;

/** The whole issue (body, comments, branch name) before it is attached. */
export async function fetchIssue(host: string, path: string, issue: IssueBrief): Promise<FullIssue> {
  const full =
    issue.provider === "linear"
      ? fullIssue(await linearIssue(issue.key))
      : await issueApi.get(host, path, issue.number ?? Number(issue.key.replace(/^#/, "")));
  knownIssues.set(`${full.provider}:${full.key}`, full);
  return full;
}
