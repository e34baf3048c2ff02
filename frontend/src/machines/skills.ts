// React bindings of the skill sync for the skill screens: the sync state, each machine's
// validated skill list, and a sync run after a change.
import { useStore } from "zustand";
import { useQueries, useQueryClient } from "@tanstack/react-query";
import { skillsListSchema, type SkillsList } from "../gateway/model/skillsContract";
import { errorText, isMethodNotFound } from "../gateway/model/errors";
import { families } from "../gateway/queries";
import { skillSyncStore, syncUpMachines } from "./skillSync";

export { skillRows, syncNotes, foundSkills, agentsLabel, originTip, inSentence } from "./model/skillStatus";
export type { MachineSkillList, SkillRow, FoundGroup, FoundSkill } from "./model/skillStatus";

export const useSkillSync = () => useStore(skillSyncStore);

export interface SkillLists {
  lists: Record<string, SkillsList>;
  /** Read failures other than a gateway without skills. */
  errors: Record<string, string>;
  loading: boolean;
}

/** The skill list of each given machine, checked as it arrives. */
export function useSkillLists(hosts: readonly string[]): SkillLists {
  const qs = useQueries({
    queries: hosts.map((h) => {
      const f = families.skillsList(h);
      return { queryKey: f.queryKey, queryFn: f.queryFn, staleTime: f.staleTime, retry: f.retry, select: (d: unknown) => skillsListSchema.parse(d) };
    }),
  });
  const lists: Record<string, SkillsList> = {};
  const errors: Record<string, string> = {};
  hosts.forEach((h, i) => {
    const q = qs[i];
    if (q?.data) lists[h] = q.data;
    else if (q?.error && !isMethodNotFound(q.error)) errors[h] = errorText(q.error);
  });
  return { lists, errors, loading: qs.some((q) => q.isPending && q.fetchStatus === "fetching") };
}

/** A sync of the machines that are up, for after the user changed skills. */
export function useSyncAfterChange(): () => Promise<void> {
  const client = useQueryClient();
  return () => syncUpMachines(client);
}
