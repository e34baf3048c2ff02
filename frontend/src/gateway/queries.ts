// The query families of the gateway methods and commands: keys, sources, freshness and
// retry rules. Screens use these with the query cache; nothing here renders.
import { QueryClient, type QueryKey } from "@tanstack/query-core";
import { hostList } from "../bridge/commands";
import { workspaceApi } from "./api/workspaces";
import { agentApi } from "./api/agents";
import { skillApi } from "./api/skills";
import { usageApi } from "./api/usage";
import { fileApi } from "./api/files";
import { collabApi } from "./api/collab";
import { queryKeys } from "./keys";
import { errorText, isMethodNotFound, isTimeout } from "./model/errors";
import { usageAnswerSchema, type UsageAnswer } from "./model/machinesContract";
import { diffFiles, type DiffFileRecord } from "./api/reviews";
import { checkoutRecords, sessionCheckoutList, worktreeApi } from "./api/worktrees";
import { collabIdentity } from "./api/screens";
import type { Checkout } from "./model/checkouts";

/** A query retried at most twice, and only after timeouts. */
export const timeoutRetry = (failureCount: number, error: unknown): boolean => failureCount < 2 && isTimeout(error);

export interface Family<T> {
  queryKey: QueryKey;
  queryFn: () => Promise<T>;
  staleTime: number;
  retry: false | ((failureCount: number, error: unknown) => boolean);
  refetchInterval?: number;
  refetchOnMount?: "always" | boolean;
}

const second = 1000;
type Result = Record<string, unknown>;

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { refetchOnWindowFocus: false, retry: false, networkMode: "always" },
      mutations: { networkMode: "always" },
    },
  });
}

export interface ModelsResult {
  models: unknown[];
  default_model: unknown;
  default_effort: unknown;
}

export interface CheckoutDiff {
  checkout: Checkout;
  files?: DiffFileRecord[];
  error?: string;
}

const usageDidNotAnswer = "The account didn't answer.";

export const families = {
  workspaces: (host: string): Family<unknown[]> => ({
    queryKey: queryKeys.workspaces(host),
    queryFn: () => workspaceApi.list(host),
    staleTime: 0,
    retry: false,
  }),
  vantrelStatus: (host: string): Family<unknown[]> => ({
    queryKey: queryKeys.vantrelStatus(host),
    queryFn: () => agentApi.status(host),
    staleTime: 60 * second,
    retry: timeoutRetry,
  }),
  skillsList: (host: string): Family<Result> => ({
    queryKey: queryKeys.skills(host),
    queryFn: () => skillApi.list(host),
    staleTime: 30 * second,
    retry: timeoutRetry,
  }),
  agentsList: (host: string): Family<unknown> => ({
    queryKey: queryKeys.agents(host),
    queryFn: () => agentApi.list(host),
    staleTime: 60 * second,
    retry: timeoutRetry,
  }),
  vantrelModels: (host: string, vantrel: string, folder?: string | null): Family<ModelsResult> => ({
    queryKey: queryKeys.vantrelModels(host, vantrel, folder ?? null),
    queryFn: async () => {
      const params: { vantrel: string; workspace_path?: string } = { vantrel };
      if (folder) params.workspace_path = folder;
      try {
        const r = await agentApi.models(host, params, true);
        return {
          models: Array.isArray(r.models) ? r.models : [],
          default_model: r.default_model ?? null,
          default_effort: r.default_effort ?? null,
        };
      } catch (err) {
        if (isMethodNotFound(err)) return { models: [], default_model: null, default_effort: null };
        throw err;
      }
    },
    staleTime: 0,
    retry: false,
    refetchOnMount: "always",
  }),
  vantrelUsage: (client: QueryClient, host: string, vantrel: string): Family<UsageAnswer> => {
    const queryKey = queryKeys.vantrelUsage(host, vantrel);
    return {
      queryKey,
      queryFn: async () => {
        const next = usageAnswerSchema.parse(await agentApi.usage(host, { vantrel }));
        const cached = client.getQueryData<UsageAnswer>(queryKey);
        if (cached && cached.usage !== null && next.usage === null) {
          return { ...cached, detail: next.detail ?? usageDidNotAnswer };
        }
        return next;
      },
      staleTime: 60 * second,
      retry: timeoutRetry,
    };
  },
  usageSettings: (host: string): Family<Result> => ({
    queryKey: queryKeys.usageSettings(host),
    queryFn: () => usageApi.settings(host),
    staleTime: 60 * second,
    retry: timeoutRetry,
  }),
  usageSummary: (host: string, groupBy: string[], fromMs: number, utcOffsetMin: number): Family<unknown> => ({
    queryKey: queryKeys.usageSummary(host, groupBy.join("+"), fromMs, utcOffsetMin),
    queryFn: () =>
      usageApi.summary(host, { from_ms: fromMs, to_ms: Date.now() + 60 * second, group_by: groupBy, utc_offset_min: utcOffsetMin }),
    staleTime: 60 * second,
    retry: timeoutRetry,
  }),
  worktreeList: (host: string, folder: string): Family<unknown[]> => ({
    queryKey: queryKeys.worktrees(host, folder),
    queryFn: () => worktreeApi.list(host, { workspace_path: folder }),
    staleTime: 0,
    retry: false,
  }),
  worktreeDiff: (host: string, worktree: string, base: string | null): Family<unknown[]> => ({
    queryKey: queryKeys.worktreeDiff(host, worktree, base),
    queryFn: () => worktreeApi.diff(host, { worktree_path: worktree, base_ref: base }),
    staleTime: 0,
    retry: false,
  }),
  fsList: (host: string, path: string | null): Family<Result> => {
    const trimmed = path?.trim() ?? "";
    return {
      queryKey: queryKeys.folder(host, path),
      queryFn: () => fileApi.list(host, trimmed === "" ? {} : { path: trimmed }),
      staleTime: 0,
      retry: false,
    };
  },
  fsListOrHome: (host: string, path: string): Family<Result> => ({
    queryKey: queryKeys.folder(host, path, "or home"),
    queryFn: async () => {
      try {
        return await fileApi.list(host, { path });
      } catch {
        return fileApi.list(host, {});
      }
    },
    staleTime: 0,
    retry: false,
  }),
  sessionCheckouts: (host: string, session: string): Family<unknown[]> => ({
    queryKey: queryKeys.sessionCheckouts(host, session),
    queryFn: () => sessionCheckoutList(host, { session_id: session }),
    staleTime: Infinity,
    retry: false,
  }),
  sessionCheckoutDiffs: (host: string, session: string): Family<CheckoutDiff[]> => ({
    queryKey: queryKeys.sessionCheckouts(host, session, "diffs"),
    queryFn: async () => {
      const checkouts = checkoutRecords(await sessionCheckoutList(host, { session_id: session }));
      // Checkouts on their own base stay: the view leaves out those without files, and still
      // names their base when nothing else is left ("Clean: nothing left to land in main").
      return Promise.all(
        checkouts.map(async (c): Promise<CheckoutDiff> => {
          try {
            const files = await worktreeApi.diff(host, { worktree_path: c.checkout, base_ref: c.base_ref });
            return { checkout: c, files: diffFiles(files) };
          } catch (err) {
            return { checkout: c, error: errorText(err) };
          }
        }),
      );
    },
    staleTime: Infinity,
    retry: false,
  }),
  collabAgents: (host: string): Family<unknown[]> => ({
    queryKey: queryKeys.collabAgents(host),
    queryFn: () => collabApi.agents(host),
    staleTime: 60 * second,
    retry: false,
  }),
  collabIdentity: (host: string): Family<ReturnType<typeof collabIdentity>> => ({
    queryKey: queryKeys.collabIdentity(host),
    queryFn: async () => collabIdentity(await collabApi.agents(host, true)),
    staleTime: Infinity,
    retry: false,
  }),
  collabChats: (host: string, session: string, query: string): Family<unknown> => ({
    queryKey: queryKeys.collabChats(host, session, query),
    queryFn: () => collabApi.chats(host, { session_id: session, query: query === "" ? null : query, limit: 20 }),
    staleTime: 10 * second,
    retry: false,
  }),
  collabTree: (host: string, session: string): Family<unknown> => ({
    queryKey: queryKeys.collabTree(host, session),
    queryFn: () => collabApi.tree(host, session),
    staleTime: 10 * second,
    retry: false,
  }),
  collabSettings: (host: string): Family<Result> => ({
    queryKey: queryKeys.collabSettings(host),
    queryFn: () => collabApi.settings(host),
    staleTime: 60 * second,
    retry: false,
  }),
  collabLinks: (host: string): Family<unknown[]> => ({
    queryKey: queryKeys.collabLinks(host),
    queryFn: () => collabApi.links(host),
    staleTime: 30 * second,
    retry: false,
  }),
  worktreeUnattached: (host: string, folder: string): Family<unknown[]> => ({
    queryKey: queryKeys.unattachedWorktrees(host, folder),
    queryFn: () => worktreeApi.unattached(host, { workspace_path: folder }),
    staleTime: 15 * second,
    retry: false,
    refetchInterval: 30 * second,
  }),
  worktreeHidden: (host: string, folder: string): Family<unknown[]> => ({
    queryKey: queryKeys.hiddenWorktrees(host, folder),
    queryFn: () => worktreeApi.hidden(host, { workspace_path: folder }),
    staleTime: 15 * second,
    retry: false,
    refetchInterval: 30 * second,
  }),
  hosts: (): Family<unknown[]> => ({
    queryKey: queryKeys.hosts(),
    queryFn: () => hostList(),
    staleTime: 0,
    retry: false,
  }),
};


/** After installs, sign-ins and account changes of an agent runtime. */
export async function refreshAgentRuntime(client: QueryClient, host: string): Promise<void> {
  await Promise.all([
    client.invalidateQueries({ queryKey: queryKeys.vantrelStatus(host) }),
    client.invalidateQueries({ queryKey: queryKeys.agents(host) }),
    client.invalidateQueries({ queryKey: queryKeys.vantrelModels(host) }),
  ]);
}

/** host id → mapped value, leaving out hosts without data. */
export function combinePerHost<T, U>(hosts: string[], data: Array<T | undefined>, map: (d: T) => U): Record<string, U> {
  const out: Record<string, U> = {};
  hosts.forEach((h, i) => {
    const d = data[i];
    if (d !== undefined) out[h] = map(d);
  });
  return out;
}

