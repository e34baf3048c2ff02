// Keeps the results of a few query families across page loads, within size budgets.
import type { QueryClient } from "@tanstack/query-core";
import { keys } from "./keys";
import {
  isPersistedKey, maxEntryChars, persistedFamilies, querySaveDelayMs, storedQueriesFromBare, withinBudget,
  type StoredQuery,
} from "./model/querySizes";
import { onPageHide, PendingWrite, readJson, writeJson } from "./storage";

let attached: ((hostIds: string[]) => void) | null = null;

/** Drops the stored queries of machines that are no longer known (from the attached cache). */
export function pruneStoredQueries(hostIds: string[]): void {
  attached?.(hostIds);
}

export class PersistedQueries {
  #entries: Map<string, StoredQuery>;
  #pending = new PendingWrite(() => this.save());

  constructor() {
    this.#entries = storedQueriesFromBare(readJson(keys.queriesCache));
    onPageHide(() => this.flush());
  }

  get entries(): ReadonlyMap<string, StoredQuery> {
    return this.#entries;
  }

  /** Marks the persisted families as never expiring and puts the stored data in the cache. */
  restore(client: QueryClient): void {
    for (const family of persistedFamilies) client.setQueryDefaults([family], { gcTime: Infinity });
    for (const e of this.#entries.values()) client.setQueryData(e.k, e.d, { updatedAt: e.t });
  }

  /** Follows successful fetches of persisted families. */
  attach(client: QueryClient): () => void {
    attached = (ids) => this.prune(ids);
    return client.getQueryCache().subscribe((ev) => {
      if (ev.type !== "updated" || ev.action.type !== "success") return;
      const q = ev.query;
      if (!isPersistedKey(q.queryKey) || q.state.data === undefined) return;
      this.recordFetch(q.queryKey, q.state.data, q.state.dataUpdatedAt);
    });
  }

  recordFetch(key: unknown[], data: unknown, at: number): void {
    const name = JSON.stringify(key);
    let size: number;
    try {
      size = JSON.stringify(data).length;
    } catch {
      return;
    }
    const old = this.#entries.get(name);
    if (size > maxEntryChars) {
      if (old) {
        this.#entries.delete(name);
        this.schedule();
      }
      return;
    }
    this.#entries.set(name, { k: key, d: data, t: at });
    if (!old || old.d !== data) this.schedule();
  }

  schedule(): void {
    this.#pending.arm(querySaveDelayMs);
  }

  flush(): void {
    this.#pending.flush();
  }

  save(): void {
    const kept = withinBudget(this.#entries);
    this.#entries = new Map(Object.entries(kept));
    writeJson(keys.queriesCache, kept);
  }

  /** Drops entries of hosts that are no longer known and saves at once. */
  prune(hostIds: string[]): void {
    const known = new Set(hostIds);
    for (const [name, e] of this.#entries) if (!known.has(e.k[1] as string)) this.#entries.delete(name);
    this.#pending.cancel();
    this.save();
  }
}
