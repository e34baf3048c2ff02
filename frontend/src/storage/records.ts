// Reading and writing the simple stored records through the storage layer.
import { keys } from "./keys";
import { lastSeenFromBare, hostsFromBare, type HostCacheEntry } from "./model/records";
import { readJson, removeKey, writeJson } from "./storage";

export const readLastSeen = () => lastSeenFromBare(readJson(keys.hostLastSeen));
export const writeLastSeen = (m: Record<string, number>) => writeJson(keys.hostLastSeen, m);

export const readHostsCache = (): HostCacheEntry[] => hostsFromBare(readJson(keys.hostsCache));
export const writeHostsCache = (hosts: HostCacheEntry[]) =>
  writeJson(
    keys.hostsCache,
    hosts.map((h) => ({ id: h.id, alias: h.alias, label: h.label, kind: h.kind })),
  );

export const readFlag = (key: string): boolean => readJson(key) === true;
export const writeFlag = (key: string, on: boolean) => (on ? writeJson(key, true) : removeKey(key));
