// The chat details panel: the goal's rows, the chats it exchanged messages with, and the
// changes of its checkouts (its sub-agent tasks are the transcript facts' tasks).
import { isObj, type Json } from "../../model/json";
import type { TimelineEntry } from "../../model/timeline";
import { compactCount } from "./format";
import { onOwnBase, type Checkout } from "../../model/checkouts";

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;

// ---------------------------------------------------------------------------------------------
// Goal.

interface GoalView {
  status: string;
  active: boolean;
  objective: string;
  checked: string;
  tokens: string;
  seconds: number | null;
  lastReason: string;
}

export function goalView(goal: unknown, statusText: (s: string) => string): GoalView | null {
  if (!isObj(goal) || str(goal.objective) === "") return null;
  const status = str(goal.status) || "active";
  const iterations = num(goal.iterations) ?? 0;
  const used = num(goal.tokens_used);
  const budget = num(goal.token_budget);
  return {
    status: statusText(status),
    active: status === "active",
    objective: str(goal.objective),
    checked: iterations <= 0 ? "not yet" : plural(iterations, "turn"),
    tokens: used === null ? "—" : budget === null ? compactCount(used) : `${compactCount(used)} / ${compactCount(budget)}`,
    seconds: num(goal.time_used_seconds),
    lastReason: str(goal.last_reason),
  };
}

// ---------------------------------------------------------------------------------------------
// Sub-agents and peers.

/** How many sub-agent tasks the panel lists before "N more". */
export const subagentsShown = 8;

export interface PeerMessage {
  direction: "in" | "out";
  text: string;
  human: boolean;
}

export interface Peer {
  handle: string;
  sessionId: string;
  record: { title: string; agent_id: string; machine_name: string };
  count: number;
  lastAtMs: number;
  last: PeerMessage[];
}

/** The other side of each message to or from another chat, newest exchange first. */
export function peers(entries: readonly TimelineEntry[]): Peer[] {
  const by = new Map<string, Peer>();
  for (const e of entries) {
    if (e.kind !== "agent_message") continue;
    const other: Json = e.direction === "out" ? e.to : e.from;
    const handle = str(other.handle);
    if (handle === "") continue;
    const slash = handle.indexOf("/");
    let p = by.get(handle);
    if (!p) {
      p = { handle, sessionId: slash >= 0 ? handle.slice(slash + 1) : handle, record: { title: "", agent_id: "", machine_name: "" }, count: 0, lastAtMs: 0, last: [] };
      by.set(handle, p);
    }
    p.record = {
      title: str(other.title) || p.record.title,
      agent_id: str(other.agent_id) || p.record.agent_id,
      machine_name: str(other.machine_name) || p.record.machine_name,
    };
    p.count += 1;
    p.lastAtMs = Math.max(p.lastAtMs, e.atMs ?? 0);
    p.last = [...p.last, { direction: e.direction, text: e.text, human: e.human === true }].slice(-3);
  }
  return [...by.values()].sort((a, b) => b.lastAtMs - a.lastAtMs);
}

/** Same peers as before (by handle, count and time): the previous list is kept. */
export function samePeers(a: readonly Peer[], b: readonly Peer[]): boolean {
  return a.length === b.length && a.every((p, i) => p.handle === b[i]?.handle && p.count === b[i]?.count && p.lastAtMs === b[i]?.lastAtMs);
}

export const exchangedLabel = (n: number): string => `${plural(n, "message")} exchanged`;

// ---------------------------------------------------------------------------------------------
// Changes.

export interface ChangedFile {
  path: string;
  unified: string;
  status: string;
  added: number;
  removed: number;
}

export interface ChangesEntry {
  checkout: string;
  name: string;
  branch: string | null;
  base: string;
  dirty: boolean;
  landed: string;
  ahead: number;
  touchedMs: number;
  isWorktree: boolean;
  files: ChangedFile[] | null;
  error: string | null;
}

interface ChangesView {
  /** The chat's own entry first, then others with files or an error, then the rest. */
  entries: ChangesEntry[];
  ownOpen: boolean;
  header: { text: string; tone: "plain" | "clean" | "error" };
  /** The base shared by every entry, or null when they differ. */
  commonBase: string | null;
}

function lineCounts(unified: string): { added: number; removed: number } {
  let added = 0;
  let removed = 0;
  for (const l of unified.split("\n")) {
    if (l.startsWith("+++ ") || l.startsWith("--- ")) continue;
    if (l.startsWith("+")) added += 1;
    else if (l.startsWith("-")) removed += 1;
  }
  return { added, removed };
}

const ownBase = (e: ChangesEntry): boolean => onOwnBase({ branch: e.branch, base_ref: e.base });

/** One entry from a checkout record and its diff (or error). */
export function changesEntry(c: Checkout, files: ReadonlyArray<{ path: string; unified: string; status: string }> | null, error: string | null): ChangesEntry {
  const list = files ? files.map((f): ChangedFile => ({ path: f.path, unified: f.unified, status: f.status || "M", ...lineCounts(f.unified) })) : null;
  return {
    checkout: c.checkout,
    name: c.branch ?? (c.checkout.split(/[\\/]/).filter(Boolean).pop() ?? c.checkout),
    branch: c.branch,
    base: c.base_ref ?? "",
    dirty: c.dirty,
    landed: c.landed || "nothing",
    ahead: c.ahead,
    touchedMs: c.last_touched_ms,
    isWorktree: c.is_worktree,
    files: error === null ? (list ?? []) : list,
    error,
  };
}

/** Which entry is the chat's own, the list order, and the header line. */
export function changesView(entries: readonly ChangesEntry[], workspace: string, branch: string | null): ChangesView {
  // A checkout on its own base shows only with changes, or when its diff could not be read (it is
  // not called clean then).
  const usable = entries.filter((e) => !ownBase(e) || (e.files?.length ?? 0) > 0 || e.error !== null);
  const own =
    usable.find((e) => e.checkout === workspace) ??
    (branch ? usable.find((e) => e.branch === branch) : undefined) ??
    [...usable].sort((a, b) => b.touchedMs - a.touchedMs)[0] ??
    usable[0];
  const rest = usable.filter((e) => e !== own);
  const withWork = rest.filter((e) => (e.files?.length ?? 0) > 0 || e.error !== null);
  const quiet = rest.filter((e) => !withWork.includes(e));
  const ordered = own ? [own, ...withWork, ...quiet] : [...withWork, ...quiet];
  // With every checkout on its own base and unchanged, the base still names what is clean.
  const bases = new Set((ordered.length > 0 ? ordered : entries).map((e) => e.base));
  const commonBase = bases.size === 1 ? ([...bases][0] ?? null) : null;
  const base = commonBase || "the base branch";
  const failed = ordered.filter((e) => e.error !== null).length;
  const withFiles = ordered.filter((e) => (e.files?.length ?? 0) > 0);
  const count = withFiles.reduce((n, e) => n + (e.files?.length ?? 0), 0);
  let header: ChangesView["header"];
  if (entries.length === 0) {
    // No checkout at all: the folder is not in a git repository, so there is nothing to land.
    header = { text: "This folder isn’t a git repository", tone: "plain" };
  } else if (count > 0) {
    const dirty = withFiles.filter((e) => e.dirty).length;
    const tail = dirty === 0 ? "" : dirty === withFiles.length ? ", uncommitted" : ", partly uncommitted";
    header = { text: `${plural(count, "file")} not in ${base} yet${tail}`, tone: "plain" };
  } else if (failed > 0) {
    header = { text: `Couldn’t read ${plural(failed, "branch").replace(/branchs$/, "branches")}`, tone: "error" };
  } else {
    header = { text: `Clean: nothing left to land in ${base}`, tone: "clean" };
  }
  const ownOpen = own !== undefined && own.landed !== "merged" && (own.files?.length ?? 0) <= 10;
  return { entries: ordered, ownOpen, header, commonBase };
}

interface Badge {
  text: string;
  title: string;
}

/** The entry's badge: merged, uncommitted, N ahead, or none. */
export function entryBadge(e: ChangesEntry, base: string): Badge | null {
  if (e.landed === "merged") return { text: "merged", title: `Every commit on this branch is already in ${base}.` };
  if (e.landed === "nothing" && !e.dirty) return null;
  if (e.landed === "nothing" || (e.landed === "open" && e.ahead === 0)) {
    return { text: "uncommitted", title: `Uncommitted work, so nothing here is in ${base} yet.` };
  }
  return { text: `${e.ahead} ahead`, title: `${plural(e.ahead, "commit")} not yet in ${base}.` };
}

/** The entry a review request names: the one on its branch with files, else the one in its folder. */
export function reviewTarget(entries: readonly ChangesEntry[], r: { branch: string | null; workspacePath: string }): ChangesEntry | undefined {
  const withFiles = entries.filter((e) => (e.files ?? []).some((f) => f.unified !== ""));
  return (r.branch ? withFiles.find((e) => e.branch === r.branch) : undefined) ?? withFiles.find((e) => e.checkout === r.workspacePath);
}

/** What a new work mark does: the first one is recorded; a higher one is recorded and refreshes. */
export function workMarkStep(last: number | undefined, mark: number | null): { record: number | null; refresh: boolean } {
  if (mark === null) return { record: null, refresh: false };
  if (last === undefined) return { record: mark, refresh: false };
  return mark > last ? { record: mark, refresh: true } : { record: null, refresh: false };
}

/** Changes fetched more than 15 s ago are fetched again when the window comes back. */
export const staleOnReturn = (updatedAtMs: number, nowMs: number): boolean => updatedAtMs > 0 && nowMs - updatedAtMs > 15_000;
