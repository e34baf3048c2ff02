// The skill changes whose answer is the machine's whole skill list: the list that comes back
// replaces the cached one.
import type { QueryClient } from "@tanstack/query-core";
import { gw } from "../client";
import { queryKeys } from "../keys";
import { skillsList } from "./screens";

export async function installSkills(client: QueryClient, host: string, job: string, paths: string[]): Promise<void> {
  client.setQueryData(queryKeys.skills(host), skillsList(await gw.skillsInstall(host, job, paths)));
}

/** Takes a skill an agent keeps in its own folder into the shared list. */
export async function adoptSkill(client: QueryClient, host: string, name: string, dir: string): Promise<void> {
  client.setQueryData(queryKeys.skills(host), skillsList(await gw.skillsAdopt(host, name, dir)));
}
