// React bindings of the machine stores, and the clocks of texts that age.
import { useCallback, useEffect, useState, useSyncExternalStore } from "react";
import { useStore } from "zustand";
import { useQuery } from "@tanstack/react-query";
import { hostConnectionStore } from "../stores/hostConnection";
import { healthOf } from "../stores/model/hostConnection";
import { runtimeRowsSchema } from "../gateway/model/machinesContract";
import { families } from "../gateway/queries";
import { sharedClockNow, startLocalClock, subscribeSharedClock } from "./clocks";
import { jobsStore } from "./jobs";
import { pairedStore } from "./paired";
import { registryStore } from "./registry";
import { updatesStore } from "./updates";
import type { RuntimeRow } from "./model/readiness";

export const useHosts = () => useStore(registryStore, (s) => s.hosts);
export const usePaired = () => useStore(pairedStore, (s) => s.machines);
export const useHealth = (host: string) => useStore(hostConnectionStore, (s) => healthOf(s.conn[host]));
export const useConnRecord = (host: string) => useStore(hostConnectionStore, (s) => s.conn[host]);
export const useConnRecords = () => useStore(hostConnectionStore, (s) => s.conn);
export const useLastSeen = (host: string) => useStore(hostConnectionStore, (s) => s.lastSeen[host]);
export const useCompat = (host: string) => useStore(hostConnectionStore, (s) => s.compat[host]);
export const useHostUpdate = (host: string) => useStore(updatesStore, (s) => s.byHost[host]);
export const useLocalFailure = () => useStore(updatesStore, (s) => s.localFailure);
export const useJobs = (host: string) => useStore(jobsStore, (s) => s.byHost[host]);

/** The agent runtimes of a machine, fetched while it is connected. */
export function useRuntimeRows(host: string | null, enabled: boolean) {
  const f = families.vantrelStatus(host ?? "");
  const q = useQuery({
    queryKey: f.queryKey,
    queryFn: async (): Promise<RuntimeRow[]> => runtimeRowsSchema.parse(await f.queryFn()),
    staleTime: f.staleTime,
    retry: f.retry,
    enabled: enabled && host !== null,
  });
  return { rows: q.data, error: q.error, refetch: () => void q.refetch(), fetching: q.isFetching };
}

/** The time now, redrawn every `everyMs` while the page is visible, by a clock of this screen's
 * own; with `alignFrom`, the redraws fall on that time plus multiples of `everyMs`. */
export function useNow(everyMs: number, alignFrom?: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => startLocalClock(everyMs, setNow, { alignFrom }), [everyMs, alignFrom]);
  return now;
}

/** The time now from the page's shared clock of this interval (one timer for every screen that asks). */
export function useSharedNow(everyMs: number): number {
  return useSyncExternalStore(
    useCallback((changed: () => void) => subscribeSharedClock(everyMs, changed), [everyMs]),
    () => sharedClockNow(everyMs),
  );
}
