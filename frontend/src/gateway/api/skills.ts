// The skills and tool servers a machine shares with its agents (`skills.*`). The changes whose
// answer is the machine's whole skill list put the list that comes back in place of the cached one.
import type { QueryClient } from "@tanstack/query-core";
import { fieldReply, listReply, request, wholeReply } from "../client";
import { replyAny, replyFlag } from "../model/replies";
import { queryKeys } from "../keys";
import { skillsList, type McpList } from "./screens";

export const skillApi = {
  list: (host: string) => wholeReply(host, "skills.list"),
  mcpList: (host: string) => wholeReply(host, "skills.mcp_list"),
  fetch: (host: string, source: unknown) => fieldReply(host, "skills.fetch", { source }, "job", replyAny),
  fetchJobs: (host: string) => listReply(host, "skills.fetch_status", {}, "jobs"),
  install: (host: string, jobId: string, paths: string[]) => wholeReply(host, "skills.install", { job_id: jobId, paths }),
  export: (host: string, name: string) => wholeReply(host, "skills.export", { name }),
  stage: (host: string, name: string, hash: string, files: unknown) =>
    request(host, "skills.stage", { name, hash, files }).then(() => {}),
  commit: (host: string, name: string, hash: string, updatedAt: number, source?: unknown) =>
    fieldReply(host, "skills.commit", { name, hash, updated_at: updatedAt, source: source ?? null }, "applied", replyFlag),
  remove: (host: string, name: string, deletedAt: number) =>
    fieldReply(host, "skills.remove", { name, deleted_at: deletedAt }, "applied", replyFlag),
  adopt: (host: string, name: string, dir: string) => wholeReply(host, "skills.adopt", { name, dir }),
  mcpAdd: (host: string, name: string, server: unknown, agents: unknown, updatedAt: number) =>
    request(host, "skills.mcp_add", { name, server, agents, updated_at: updatedAt }),
  mcpLink: (host: string, name: string, agent: string, on: boolean) => request(host, "skills.mcp_link", { name, agent, on }),
  mcpRemove: (host: string, name: string, deletedAt: number) =>
    fieldReply(host, "skills.mcp_remove", { name, deleted_at: deletedAt }, "applied", replyFlag),
};

export async function installSkills(client: QueryClient, host: string, job: string, paths: string[]): Promise<void> {
  client.setQueryData(queryKeys.skills(host), skillsList(await skillApi.install(host, job, paths)));
}

/** Takes a skill an agent keeps in its own folder into the shared list. */
export async function adoptSkill(client: QueryClient, host: string, name: string, dir: string): Promise<void> {
  client.setQueryData(queryKeys.skills(host), skillsList(await skillApi.adopt(host, name, dir)));
}

/** Links a tool server to an agent on each of the machines, or unlinks it: their lists show it
 * at once; the caller has them read again once the machines answered. */
export async function linkMcpServer(client: QueryClient, hosts: string[], name: string, agent: string, on: boolean): Promise<void> {
  for (const h of hosts) {
    client.setQueryData<McpList>(queryKeys.mcpServers(h), (old) =>
      old && {
        ...old,
        servers: old.servers.map((s) =>
          s.name !== name ? s : { ...s, links: [...s.links.filter((l) => l.agent !== agent), { agent, state: on ? "linked" : "off" }] },
        ),
      },
    );
  }
  await Promise.all(hosts.map((h) => skillApi.mcpLink(h, name, agent, on)));
}
