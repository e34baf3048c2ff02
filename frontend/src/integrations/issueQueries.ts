// The issue reads of GitHub and Linear, shared by the new chat screen and the composer's picker.
import { useQuery } from "@tanstack/react-query";
import { queryKeys } from "../gateway/keys";
import { githubStatus, linearStatus } from "../gateway/api/screens";
import { fullIssue, issueApi, issueList } from "../gateway/api/issues";
import { errorText, isMethodNotFound } from "../gateway/model/errors";
import { linearIssue, linearIssues, linearStatus as readLinearStatus } from "../bridge/commands";
import { tooOldForGithub } from "./model/integrations";
import type { FullIssue, IssueBrief } from "./model/issues";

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
  queryKey: queryKeys.linearStatus(),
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
  queryKey: queryKeys.linearIssues(query, query === null),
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
