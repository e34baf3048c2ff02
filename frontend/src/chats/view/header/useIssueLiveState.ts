// The live state of the chat's linked issue: GitHub's through the machine (a numeric key and
// the chat's folder needed), Linear's through the native command once Linear is connected.
import { useQuery } from "@tanstack/react-query";
import { fullIssue, issueApi } from "../../../gateway/api/issues";
import { queryKeys } from "../../../gateway/keys";
import { linearIssue } from "../../../bridge/commands";
import { linearStatusQuery } from "../../../integrations";
import type { HeaderIssue, IssueLive } from "../model/issueChip";

export function useIssueLiveState(host: string, path: string, issue: HeaderIssue | null): IssueLive | null {
  const linear = useQuery({ ...linearStatusQuery, enabled: issue?.provider === "linear" });
  const number = issue?.provider === "github" ? /^#(\d+)$/.exec(issue.key)?.[1] ?? null : null;
  const enabled = issue !== null && (issue.provider === "github" ? number !== null && path !== "" : linear.data?.connected === true);
  const q = useQuery({
    queryKey: queryKeys.issueState(issue?.provider, host, path, issue?.key),
    queryFn: async (): Promise<IssueLive> => {
      const full = issue?.provider === "linear"
        ? fullIssue(await linearIssue(issue.key))
        : await issueApi.get(host, path, Number(number));
      return { state: full.state, label: full.state_label ?? "" };
    },
    enabled,
    staleTime: 300_000,
    retry: false,
  });
  return enabled && q.data ? q.data : null;
}
