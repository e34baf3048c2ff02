// Budgets of the persisted query cache.

export const persistedFamilies = new Set([
  "vantrel.status", "agents.list", "vantrel.models", "vantrel.usage", "vantrel.accounts_list",
  "usage.settings", "usage.summary", "skills.list", "collab.agents", "collab.settings",
  "collab.links", "workspaces", "worktree.list", "worktree.choice", "issue.status",
]);

export const maxEntryChars = 262_144;
const maxTotalChars = 1_572_864;
export const querySaveDelayMs = 2000;

export interface StoredQuery {
  k: unknown[];
  d: unknown;
  t: number;
}

export const isPersistedKey = (k: unknown): k is unknown[] =>
  Array.isArray(k) && typeof k[0] === "string" && persistedFamilies.has(k[0]) && typeof k[1] === "string";

/** The stored entries that are still valid: a persisted family, data, a time, a matching name. */
export function storedQueriesFromBare(bare: unknown): Map<string, StoredQuery> {
  const out = new Map<string, StoredQuery>();
  if (typeof bare !== "object" || bare === null || Array.isArray(bare)) return out;
  for (const [name, v] of Object.entries(bare as Record<string, unknown>)) {
    if (typeof v !== "object" || v === null) continue;
    const e = v as Record<string, unknown>;
    if (!isPersistedKey(e.k) || !("d" in e) || e.d === undefined) continue;
    if (typeof e.t !== "number" || !Number.isFinite(e.t)) continue;
    if (JSON.stringify(e.k) !== name) continue;
    out.set(name, { k: e.k, d: e.d, t: e.t });
  }
  return out;
}

/** Newest first; an entry that no longer fits the running total is left out. */
export function withinBudget(entries: Map<string, StoredQuery>, budget = maxTotalChars): Record<string, StoredQuery> {
  const sorted = [...entries].sort((a, b) => b[1].t - a[1].t);
  const out: Record<string, StoredQuery> = {};
  let total = 0;
  for (const [name, e] of sorted) {
    const size = JSON.stringify(e.d).length;
    if (total + size > budget) continue;
    total += size;
    out[name] = e;
  }
  return out;
}
