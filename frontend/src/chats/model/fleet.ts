// The fleet of chats across the user's machines: chat rows derived from the machines' chat
// lists and the conversation status store, the archive rule, the ids of the light status
// subscriptions, the list's refetch intervals and the recent projects.
import { compareRows } from "../../stores/model/marks";
import type { ConversationStatus } from "../../stores/model/conversationStatus";
import { isObj, num, text, type Json } from "./json";
import { hostLabel } from "../../machines/model";

export interface ChatRecord extends Json {
  id: string;
}

export interface ChatRow {
  hostId: string;
  sessionId: string;
  hostLabel: string;
  title: string;
  workspacePath: string;
  workspaceLabel: string | null;
  agent_info: Json | null;
  model_label: string | null;
  model: string | null;
  branch: string | null;
  usage: Json | null;
  parent: Json | null;
  createdAtMs: number;
  lastSeq: number;
  state: string | null;
  pendingApprovals: number;
  errored: boolean;
  unread: boolean;
  lastActivityMs: number;
  lastPromptMs: number;
  hiddenAtMs: number | null;
  workspaceHiddenAtMs: number | null;
  pinnedAtMs: number | null;
  compat: unknown;
  hostUp: boolean;
  pending: boolean;
}

interface RowHost {
  id: string;
  label: string;
  up: boolean;
  compat: unknown;
}

const objOrNull = (v: unknown): Json | null => (isObj(v) ? v : null);
const textOrNull = (v: unknown): string | null => (typeof v === "string" ? v : null);
const numOrNull = (v: unknown): number | null => num(v) ?? null;

function buildRow(host: RowHost, s: ChatRecord, c: ConversationStatus | undefined, visibleOpen: boolean): ChatRow {
  const listSeq = num(s.last_seq) ?? 0;
  const created = num(s.created_at_ms) ?? 0;
  const lastSeq = Math.max(listSeq, c?.statusSeq ?? 0);
  const attentionRaw = num(s.attention_seq);
  const attention = attentionRaw === undefined ? lastSeq : Math.max(attentionRaw, c?.attentionSeq ?? 0);
  const seen = Math.max(num(s.last_seen_seq) ?? 0, c?.seenSeq ?? 0);
  const lastActivityMs = Math.max(c?.lastActivityMs ?? 0, num(s.last_activity_ms) ?? 0, created);
  const lastPrompt = num(s.last_prompt_ms);
  return {
    hostId: host.id,
    sessionId: s.id,
    hostLabel: hostLabel(host.id, host.label),
    title: c && c.title !== null && c.titleSeq > listSeq ? c.title : text(s.title) ?? "",
    workspacePath: text(s.workspace_path) ?? "",
    workspaceLabel: textOrNull(s.workspace_label),
    agent_info: objOrNull(s.agent_info),
    model_label: textOrNull(s.model_label),
    model: textOrNull(s.model),
    branch: textOrNull(s.branch),
    usage: objOrNull(s.usage),
    parent: objOrNull(s.parent),
    createdAtMs: created,
    lastSeq,
    state: c?.activity ?? textOrNull(s.state),
    pendingApprovals: c?.pendingApprovals ?? num(s.pending_approvals) ?? 0,
    errored: c?.errored ?? false,
    unread: visibleOpen ? false : attention > seen,
    lastActivityMs,
    lastPromptMs: lastPrompt === undefined ? lastActivityMs : Math.max(lastPrompt, created),
    hiddenAtMs: numOrNull(s.hidden_at),
    workspaceHiddenAtMs: numOrNull(s.workspace_hidden_at),
    pinnedAtMs: numOrNull(s.pinned_at),
    compat: host.compat,
    hostUp: host.up,
    pending: false,
  };
}

interface RowInputs {
  record: ChatRecord;
  status: ConversationStatus | undefined;
  label: string;
  up: boolean;
  compat: unknown;
  visible: boolean;
  row: ChatRow;
}

/** Remembers each row's inputs so that a row whose inputs did not change is the same object. */
export class RowCache {
  #rows = new Map<string, RowInputs>();
  #list: ChatRow[] = [];

  build(
    hosts: readonly RowHost[],
    lists: ReadonlyMap<string, readonly ChatRecord[]>,
    statuses: Readonly<Record<string, ConversationStatus>>,
    open: { hostId: string; sessionId: string; visible: boolean } | null,
  ): ChatRow[] {
    const next = new Map<string, RowInputs>();
    const rows: ChatRow[] = [];
    for (const host of hosts) {
      for (const s of lists.get(host.id) ?? []) {
        if (!isObj(s) || typeof s.id !== "string" || s.archived === true) continue;
        const key = `${host.id}\u0000${s.id}`;
        if (next.has(key)) continue;
        const status = statuses[key];
        const visible = open !== null && open.visible && open.hostId === host.id && open.sessionId === s.id;
        const old = this.#rows.get(key);
        const same =
          old && old.record === s && old.status === status && old.label === host.label && old.up === host.up &&
          old.compat === host.compat && old.visible === visible;
        const row = same ? old.row : buildRow(host, s, status, visible);
        next.set(key, { record: s, status, label: host.label, up: host.up, compat: host.compat, visible, row });
        rows.push(row);
      }
    }
    rows.sort(compareRows);
    this.#rows = next;
    if (rows.length === this.#list.length && rows.every((r, i) => r === this.#list[i])) return this.#list;
    this.#list = rows;
    return rows;
  }
}

type ArchiveReason = { kind: "session" | "project"; atMs: number } | null;

/** Whether a chat counts as archived: by itself, or with its project when it is older than that. */
export function archiveReason(r: { hiddenAtMs: number | null; workspaceHiddenAtMs: number | null; createdAtMs: number }): ArchiveReason {
  if (r.hiddenAtMs !== null) return { kind: "session", atMs: r.hiddenAtMs };
  if (r.workspaceHiddenAtMs !== null && r.createdAtMs <= r.workspaceHiddenAtMs) return { kind: "project", atMs: r.workspaceHiddenAtMs };
  return null;
}

/** The same rule on a list record. */
const recordArchived = (s: Json): boolean =>
  archiveReason({ hiddenAtMs: numOrNull(s.hidden_at), workspaceHiddenAtMs: numOrNull(s.workspace_hidden_at), createdAtMs: num(s.created_at_ms) ?? 0 }) !== null;

/** The project's shown name: its label, else the last part of its path, else the path. */
export function projectName(path: string, label?: string | null): string {
  if (label) return label;
  const trimmed = path.replace(/[\\/]+$/, "");
  const parts = trimmed.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

// How much of a title is shown: a gateway may send a title megabytes long, and laying it all
// out (the sidebar, the header, the search palette's rows on every keystroke) freezes the page.
export const maxShownTitle = 1000;

/** The title cut to what is shown, with "…" where it was cut (never inside a character). */
export function shownTitle(title: string): string {
  if (title.length <= maxShownTitle) return title;
  const code = title.charCodeAt(maxShownTitle - 1);
  const end = code >= 0xd800 && code <= 0xdbff ? maxShownTitle - 1 : maxShownTitle;
  return `${title.slice(0, end)}…`;
}

/** A chat's title as shown: trimmed, cut to the shown length, "New chat" when empty. */
export const chatTitle = (title: string): string => (title.trim() === "" ? "New chat" : shownTitle(title.trim()));

// ---------------------------------------------------------------------------------------------
// Status subscriptions.

export const validTag = (t: unknown): t is string => typeof t === "string" && /^[0-9a-f]{8}$/.test(t);

export const fleetSubscriptionId = (tag: string, host: string, session: string): string => `fleet:${tag} ${host} ${session}`;

export function parseFleetSubscription(tag: string, id: string): { hostId: string; sessionId: string } | null {
  const prefix = `fleet:${tag} `;
  if (!id.startsWith(prefix)) return null;
  const rest = id.slice(prefix.length);
  const i = rest.indexOf(" ");
  if (i <= 0) return null;
  return { hostId: rest.slice(0, i), sessionId: rest.slice(i + 1) };
}

interface SubscriptionPlan {
  drop: string[];
  attach: Array<{ key: string; hostId: string; sessionId: string; sinceSeq: number }>;
}

/**
 * Which status subscriptions to drop and which to make. Chats of connected, compatible machines
 * are wanted unless archived or open; machines that are not connected keep what they hold.
 */
export function planSubscriptions(
  hosts: ReadonlyArray<{ id: string; connected: boolean; compatible: boolean }>,
  lists: ReadonlyMap<string, readonly ChatRecord[]>,
  open: { hostId: string; sessionId: string } | null,
  held: ReadonlySet<string>,
  observed: ReadonlyMap<string, number>,
): SubscriptionPlan {
  const wanted = new Map<string, { hostId: string; sessionId: string; sinceSeq: number }>();
  const keepHosts = new Set<string>();
  for (const h of hosts) {
    if (!h.connected) {
      keepHosts.add(h.id);
      continue;
    }
    if (!h.compatible) continue;
    for (const s of lists.get(h.id) ?? []) {
      if (!isObj(s) || typeof s.id !== "string" || s.archived === true || recordArchived(s)) continue;
      if (open && open.hostId === h.id && open.sessionId === s.id) continue;
      const key = `${h.id}\u0000${s.id}`;
      wanted.set(key, { hostId: h.id, sessionId: s.id, sinceSeq: observed.get(key) ?? num(s.last_seq) ?? 0 });
    }
  }
  const drop: string[] = [];
  for (const key of held) {
    const hostId = key.slice(0, key.indexOf("\u0000"));
    if (!wanted.has(key) && !keepHosts.has(hostId)) drop.push(key);
  }
  const attach: SubscriptionPlan["attach"] = [];
  for (const [key, w] of wanted) if (!held.has(key)) attach.push({ key, ...w });
  return { drop, attach };
}

/** The wait before the next list fetch: 1 s after a success, then 12, 24, 48 and 60 s after errors. */
export const listRefetchDelayMs = (errorsSinceSuccess: number): number =>
  errorsSinceSuccess <= 0 ? 1000 : Math.min(6000 * 2 ** errorsSinceSuccess, 60_000);

// ---------------------------------------------------------------------------------------------
// Recent projects.

interface RecentProject {
  hostId: string;
  hostLabel: string;
  path: string;
  label: string;
  lastUsedMs: number;
  agent_info: Json | null;
}

export function recentProjects(
  rows: readonly ChatRow[], usable: (hostId: string) => boolean, labels: ReadonlyMap<string, string>, limit = 5,
): RecentProject[] {
  const groups = new Map<string, RecentProject & { newestCreated: number }>();
  for (const r of rows) {
    if (r.pending || !usable(r.hostId)) continue;
    const key = `${r.hostId}\u0000${r.workspacePath}`;
    const g = groups.get(key);
    if (!g) {
      groups.set(key, {
        hostId: r.hostId, hostLabel: r.hostLabel, path: r.workspacePath,
        label: projectName(r.workspacePath, labels.get(key)), lastUsedMs: r.lastActivityMs, agent_info: r.agent_info, newestCreated: r.createdAtMs,
      });
      continue;
    }
    g.lastUsedMs = Math.max(g.lastUsedMs, r.lastActivityMs);
    if (r.createdAtMs > g.newestCreated) {
      g.newestCreated = r.createdAtMs;
      g.agent_info = r.agent_info;
    }
  }
  return [...groups.values()]
    .sort((a, b) => b.lastUsedMs - a.lastUsedMs)
    .slice(0, limit)
    .map(({ newestCreated: _n, ...p }) => p);
}
