// The Skills tab's data: each connected machine's skill and MCP lists, the installed agents
// over every machine, fetch jobs followed to their end, and the sync after a change.
import { useQueries, type QueryClient } from "@tanstack/react-query";
import { skillApi } from "../../gateway/api/skills";
import { fetchJob, fetchJobs, mcpList, skillsList, type McpList } from "../../gateway/api/screens";
import { runtimeRowsSchema } from "../../gateway/model/machinesContract";
import { families } from "../../gateway/queries";
import { syncSkills } from "../../machines";
import type { RuntimeRow } from "../../machines/model";
import { useMachines } from "../../chats";
import { queryKeys } from "../../gateway/keys";

const pollMs = 700;

/** The time a change is stamped with (removals and additions carry it to every machine). */
export const nowMs = () => Date.now();

/** Waits for a fetch job to leave "running", reading the job list every 700 ms. */
export async function waitForFetch(host: string, id: string, alive: () => boolean = () => true) {
  for (;;) {
    await new Promise((r) => setTimeout(r, pollMs));
    if (!alive()) throw new Error("cancelled");
    const job = fetchJobs(await skillApi.fetchJobs(host)).find((j) => j.id === id);
    if (!job) return { ...fetchJob({ id }), state: "failed", error: "The fetch was lost; try again." };
    if (job.state !== "running") return job;
  }
}

/** Runs a skill sync over the machines, then marks every skill list stale. */
export function syncAfterChange(client: QueryClient, hosts: string[]) {
  void syncSkills(hosts, () => void client.invalidateQueries({ queryKey: queryKeys.skills() }));
}

export function useSkillMachines() {
  const machines = useMachines().filter((m) => m.health === "up");
  const lists = useQueries({
    queries: machines.map((m) => ({
      queryKey: queryKeys.skills(m.id),
      queryFn: async () => skillsList(await skillApi.list(m.id)),
      staleTime: 30_000,
      retry: false as const,
    })),
  });
  const runtimes = useQueries({
    queries: machines.map((m) => {
      const f = families.vantrelStatus(m.id);
      return { queryKey: f.queryKey, queryFn: async (): Promise<RuntimeRow[]> => runtimeRowsSchema.parse(await f.queryFn()), staleTime: f.staleTime, retry: f.retry };
    }),
  });
  const labels = new Map<string, string>();
  const installed = new Map<string, string>();
  for (const q of runtimes) {
    for (const r of q.data ?? []) {
      if (!labels.has(r.vantrel)) labels.set(r.vantrel, r.label || r.vantrel);
      if (r.installed && !installed.has(r.vantrel)) installed.set(r.vantrel, r.label || r.vantrel);
    }
  }
  return { machines, lists, labels, installed };
}

export function useMcpLists() {
  const machines = useMachines().filter((m) => m.health === "up");
  const queries = useQueries({
    queries: machines.map((m) => ({
      queryKey: queryKeys.mcpServers(m.id),
      queryFn: async (): Promise<McpList> => mcpList(await skillApi.mcpList(m.id)),
      staleTime: 30_000,
      retry: false as const,
    })),
  });
  return { machines, queries };
}

