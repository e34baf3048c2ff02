// The reads of the composer's "#" picker: the folder's issue sources (GitHub through the
// machine's gh, Linear through the native commands), the lists for the typed query (120 ms
// after it last changed; at once when it is emptied) and the exact issue a number or key names.
import { useEffect, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { fullIssue, issueApi } from "../../../gateway/api/issues";
import { queryKeys } from "../../../gateway/keys";
import { linearIssue } from "../../../bridge/commands";
import { githubIssuesQuery, githubStatusQuery, linearIssuesQuery, linearStatusQuery } from "../../../integrations";
import type { IssueBrief } from "../../../integrations/model";
import { errorText } from "../../../gateway/model/errors";
import { isObj } from "../../model/json";
import { exactLookups, githubFix, issueDebounceMs, mergeIssues, type GithubFix } from "./issuePicker";

interface IssuePickerState {
  checking: boolean;
  loading: boolean;
  /** No source serves this folder: the text to show instead of a list. */
  noSource: string | null;
  /** GitHub knows the repository but is not ready, and how to fix it. */
  fix: GithubFix | null;
  repo: string | null;
  githubReady: boolean;
  linearReady: boolean;
  /** Linear is not connected, or refused its key: the picker asks for one. */
  linearPrompt: boolean;
  issues: IssueBrief[];
  errors: string[];
  /** The query the lists answer (the debounced one). */
  query: string;
  /** When the lists were read (the ages are counted from then). */
  readAtMs: number;
}

const isRefusal = (err: unknown) => isObj(err) && err.code === "unauthorized";

export function useIssuePicker(host: string, path: string, query: string | null, machine: string): IssuePickerState {
  const [typed, setTyped] = useState(query ?? "");
  useEffect(() => {
    if (query === null || query === "") return;
    const t = setTimeout(() => setTyped(query), issueDebounceMs);
    return () => clearTimeout(t);
  }, [query]);
  // An emptied query answers at once; a typed one once it has settled.
  const settled = query === "" ? "" : typed;
  const open = query !== null;
  const q = settled === "" ? null : settled;
  const status = useQuery({ ...githubStatusQuery(host, path), enabled: open && path !== "" });
  const linear = useQuery({ ...linearStatusQuery, enabled: open });
  const githubReady = status.data?.cli === "ready" && !!status.data.repo;
  const linearConnected = linear.data?.connected === true;
  const gh = useQuery({ ...githubIssuesQuery(host, path, q), enabled: open && githubReady });
  const li = useQuery({ ...linearIssuesQuery(q), enabled: open && linearConnected });
  const exact = exactLookups(settled);
  const ghExact = useQuery({
    queryKey: queryKeys.issue(host, path, exact.number),
    queryFn: () => issueApi.get(host, path, exact.number),
    enabled: open && githubReady && exact.number !== null,
    staleTime: 60_000,
    retry: false,
  });
  const liExact = useQuery({
    queryKey: queryKeys.linearIssue(exact.linearKey),
    queryFn: async () => fullIssue(await linearIssue(exact.linearKey ?? "")),
    enabled: open && linearConnected && exact.linearKey !== null,
    staleTime: 60_000,
    retry: false,
  });
  // Linear refused its key when an answer later than the latest status was `unauthorized`.
  const refusal = Math.max(...[li, liExact].map((r) => (r.isError && isRefusal(r.error) ? r.errorUpdatedAt : 0)));
  const linearReady = linearConnected && refusal < linear.dataUpdatedAt;
  const repo = status.data?.repo ?? null;
  const checking = open && ((path !== "" && status.isPending) || linear.isPending);
  const ghStatus = status.data;
  const fix = ghStatus && !githubReady && repo ? githubFix(ghStatus, machine) : null;
  const noSource =
    !checking && !githubReady && !linearReady && !fix ? (ghStatus?.detail ?? "No issue source for this folder.") : null;
  const errors = [
    githubReady && gh.isError ? `GitHub: ${errorText(gh.error)}` : null,
    linearReady && li.isError ? `Linear: ${errorText(li.error)}` : null,
  ].filter((e): e is string => e !== null);
  const found: IssueBrief[] = [];
  for (const i of [ghExact.data, liExact.data]) if (i) found.push(i);
  return {
    checking,
    loading: (githubReady && gh.isFetching) || (linearReady && li.isFetching) || settled !== (query ?? ""),
    noSource,
    fix,
    repo,
    githubReady,
    linearReady,
    linearPrompt: open && linear.data !== undefined && !linearReady,
    issues: mergeIssues(found, [githubReady ? (gh.data ?? []) : [], linearReady ? (li.data ?? []) : []]),
    errors,
    query: settled,
    readAtMs: Math.max(gh.dataUpdatedAt, li.dataUpdatedAt, ghExact.dataUpdatedAt, liExact.dataUpdatedAt),
  };
}
