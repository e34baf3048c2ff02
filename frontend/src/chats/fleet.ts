// The page's model of every chat on every machine: one long-polled chat list per machine with
// backoff, one light status subscription per chat that is not on screen, the status feed into
// the conversation status store, the chat rows, local overlays and starting a chat.
import { QueryObserver, type QueryClient } from "@tanstack/query-core";
import { createStore } from "zustand/vanilla";
import type { GatewayEventItem } from "../bridge/gatewayEvents";
import { agentIcons, type SessionRecord } from "../gateway/client";
import { eventsDroppedMethod } from "../gateway/eventsDropped";
import { queryKeys } from "../gateway/keys";
import type { SessionCalls } from "../gateway/api/sessions";
import type { ListCursor } from "../gateway/model/sessionList";
import { fillSessionIcons, hiddenSessionsWanted, promptAccepted, putSession, showSessionIdle, type SessionsData } from "../gateway/sessions";
import {
  conversationStatusStore, pruneStatuses, statusEvent, statusPromptAccepted, statusSnapshot, statusSnapshots, statusSeqOf,
} from "../stores/conversationStatus";
import { conversationKey } from "../stores/model/conversationStatus";
import {
  RowCache, archiveReason, fleetSubscriptionId, listRefetchDelayMs, parseFleetSubscription, planSubscriptions, validTag,
  type ChatRecord, type ChatRow,
} from "./model/fleet";
import { hostLabel } from "../machines/model";
import { isObj, num, type Json } from "./model/json";

export interface FleetHost {
  id: string;
  label: string;
  connected: boolean;
  healthy: boolean;
  /** The gateway's compatibility record; `incompatible` and `too_old` block the machine. */
  compat: unknown;
}

interface OpenChat {
  hostId: string;
  sessionId: string;
  visible: boolean;
}

export interface PendingChat {
  id: string;
  hostId: string;
  workspacePath: string;
  agent_info: Json | null;
  title: string;
  startedAtMs: number;
  origin: string;
  sessionId?: string;
}

export interface KeptProject {
  hostId: string;
  path: string;
  label: string | null;
}

export interface FleetModel {
  liveRows: ChatRow[];
  fleetRows: ChatRow[];
  archivedRows: ChatRow[];
  pendingConversations: { entries: PendingChat[]; rows: ChatRow[] };
  sidebarRows: ChatRow[];
  incompatibleHosts: Array<{ id: string; label: string; detail: string }>;
  /** Per connected machine, its projects that are not archived. */
  keptProjects: KeptProject[];
  projectLabels: ReadonlyMap<string, string>;
}

/** The browser's copy of each machine's last chat list. */
export interface ListCacheDeps {
  initial(host: string): { fetchedAtMs: number; sessions: SessionRecord[] } | null;
  record(host: string, sessions: SessionRecord[]): void;
}

export interface FleetDeps {
  client: QueryClient;
  sessions: SessionCalls;
  listPass(host: string, cursor: ListCursor | undefined, includeHidden: boolean): Promise<
    { unchanged: true } | { unchanged: false; sessions: SessionRecord[]; cursor?: ListCursor }
  >;
  subscribe(cb: (item: GatewayEventItem) => void): () => void;
  tag: string;
  now(): number;
  /** Fetches the machine's agent list (its icons ride on it); honours the list's freshness. */
  agents?(host: string): Promise<unknown>;
  /** The machine's projects (`workspace.list`). */
  workspaces?(host: string): Promise<unknown>;
  cache?: ListCacheDeps;
  /** The set of machines lost some: stored caches keep only these. */
  forgetHosts?(kept: string[]): void;
}

/** How long a machine's first list waits for its agent list. */
const agentsWaitMs = 2000;

export const emptyModel: FleetModel = {
  liveRows: [], fleetRows: [], archivedRows: [], pendingConversations: { entries: [], rows: [] }, sidebarRows: [],
  incompatibleHosts: [], keptProjects: [], projectLabels: new Map(),
};

const noIcon = (s: SessionRecord): boolean =>
  isObj(s.agent_info) && typeof s.agent_info.id === "string" && !s.agent_info.icon_light && !s.agent_info.icon_dark;

const blocked = (compat: unknown): boolean => isObj(compat) && (compat.state === "incompatible" || compat.state === "too_old");

interface HostList {
  observer: QueryObserver<SessionsData>;
  unsubscribe: () => void;
  errors: number;
  /** The agent list was asked for with this machine's first list. */
  agentsAsked: boolean;
}

interface HostProjects {
  observer: QueryObserver<unknown>;
  unsubscribe: () => void;
}

export class FleetEngine {
  readonly store = createStore<FleetModel>(() => emptyModel);
  readonly #deps: FleetDeps;
  #hosts: FleetHost[] = [];
  #open: OpenChat | null = null;
  #lists = new Map<string, HostList>();
  #projects = new Map<string, HostProjects>();
  #projectSet = "";
  #knownHosts: Set<string> | null = null;
  #answered = new Set<string>();
  #held = new Map<string, number>();
  #attempt = 0;
  #observed = new Map<string, number>();
  #rows = new RowCache();
  #deleted = new Set<string>();
  #holds = new Map<string, { atMs: number | null; id: number }>();
  #holdIds = 0;
  #pending: PendingChat[] = [];
  #pendingIds = 0;
  #connectedSet = "";
  #epoch = 0;
  #stopped = false;
  #unsubscribe: Array<() => void> = [];

  constructor(deps: FleetDeps) {
    this.#deps = deps;
    this.#unsubscribe.push(deps.subscribe((item) => this.#onNotification(item)));
    this.#unsubscribe.push(conversationStatusStore.subscribe(() => this.#recompute()));
    this.#unsubscribe.push(agentIcons.subscribe(() => this.#refillIcons()));
  }

  get epoch(): number {
    return this.#epoch;
  }

  /** The machines known now. */
  hostIds(): string[] {
    return this.#hosts.map((h) => h.id);
  }

  /** The machines whose chat list answered in this page load. */
  answeredHosts(): ReadonlySet<string> {
    return this.#answered;
  }

  /** The observed sequence of a chat (the highest seen on a status subscription or read by the user). */
  observedSeq(host: string, session: string): number | undefined {
    return this.#observed.get(conversationKey(host, session));
  }

  /** The user read the chat through `seq`: a later attach need not replay what came before. */
  observe(host: string, session: string, seq: number): void {
    const key = conversationKey(host, session);
    this.#observed.set(key, Math.max(this.#observed.get(key) ?? 0, seq));
  }

  setHosts(hosts: FleetHost[]): void {
    this.#hosts = hosts;
    const connected = hosts.filter((h) => h.connected).map((h) => h.id).sort();
    const key = connected.join("\u0000");
    if (connected.some((id) => !this.#connectedSet.split("\u0000").includes(id))) this.#epoch += 1;
    this.#connectedSet = key;
    const known = new Set(hosts.map((h) => h.id));
    const before = this.#knownHosts;
    this.#knownHosts = known;
    if (before && [...before].some((id) => !known.has(id))) this.#deps.forgetHosts?.([...known]);
    for (const [id, l] of this.#lists) {
      if (known.has(id)) continue;
      l.unsubscribe();
      l.observer.destroy();
      this.#lists.delete(id);
    }
    for (const [id, p] of this.#projects) {
      if (known.has(id)) continue;
      p.unsubscribe();
      p.observer.destroy();
      this.#projects.delete(id);
    }
    for (const h of hosts) {
      this.#ensureList(h);
      this.#ensureProjects(h);
    }
    this.#changed();
  }

  setOpen(open: OpenChat | null): void {
    const o = this.#open;
    if (o === open || (o && open && o.hostId === open.hostId && o.sessionId === open.sessionId && o.visible === open.visible)) return;
    this.#open = open;
    this.#changed();
  }

  // -------------------------------------------------------------------------------------------
  // Chat lists.

  #ensureList(h: FleetHost): void {
    const enabled = h.connected && !blocked(h.compat);
    const existing = this.#lists.get(h.id);
    if (existing) {
      existing.observer.setOptions(this.#listOptions(h.id, enabled, existing));
      return;
    }
    const entry = { errors: 0, agentsAsked: false } as HostList;
    entry.observer = new QueryObserver<SessionsData>(this.#deps.client, this.#listOptions(h.id, enabled, entry));
    entry.unsubscribe = entry.observer.subscribe(() => this.#changed());
    this.#lists.set(h.id, entry);
  }

  #listOptions(host: string, enabled: boolean, entry: { errors: number; agentsAsked: boolean }) {
    const client = this.#deps.client;
    const cached = this.#deps.cache?.initial(host) ?? null;
    return {
      queryKey: queryKeys.sessions(host),
      enabled,
      retry: false,
      // The stored list shows at once but is fetched again straight away.
      staleTime: (q: { state: { dataUpdateCount: number } }) => (q.state.dataUpdateCount === 0 ? 0 : Infinity),
      ...(cached ? { initialData: { hostId: host, sessions: cached.sessions }, initialDataUpdatedAt: cached.fetchedAtMs } : {}),
      refetchIntervalInBackground: true,
      refetchInterval: () => listRefetchDelayMs(entry.errors),
      queryFn: async (): Promise<SessionsData> => {
        const old = client.getQueryData<SessionsData & { cursor?: ListCursor }>(queryKeys.sessions(host));
        // The first list of a machine waits a little for its agent list, which brings the icons.
        let agents: Promise<unknown> | null = null;
        if (!entry.agentsAsked && this.#deps.agents) {
          entry.agentsAsked = true;
          agents = this.#deps.agents(host).catch(() => {});
        }
        const started = this.#deps.now();
        try {
          const pass = await this.#deps.listPass(host, old?.cursor, hiddenSessionsWanted());
          entry.errors = 0;
          this.#answered.add(host);
          if (agents) await waitAtMost(agents, Math.max(0, agentsWaitMs - (this.#deps.now() - started)));
          if (pass.unchanged) return old ?? { hostId: host, sessions: [] };
          const sessions = agentIcons.fillSessions(host, pass.sessions);
          if (!agents && this.#deps.agents && sessions.some(noIcon)) this.#deps.agents(host).catch(() => {});
          this.#deps.cache?.record(host, sessions);
          const data: SessionsData & { cursor?: ListCursor } = { hostId: host, sessions };
          if (pass.cursor) data.cursor = pass.cursor;
          return data;
        } catch (err) {
          entry.errors += 1;
          throw err;
        }
      },
    };
  }

  /** Agent icons were learned: the cached lists take them. */
  #refillIcons(): void {
    for (const h of this.#hosts) fillSessionIcons(this.#deps.client, h.id);
  }

  // -------------------------------------------------------------------------------------------
  // Projects.

  #ensureProjects(h: FleetHost): void {
    const fetch = this.#deps.workspaces;
    if (!fetch) return;
    const options = {
      queryKey: queryKeys.workspaces(h.id),
      enabled: h.connected && !blocked(h.compat),
      retry: false,
      staleTime: Infinity,
      queryFn: () => fetch(h.id),
    };
    const existing = this.#projects.get(h.id);
    if (existing) {
      existing.observer.setOptions(options);
      return;
    }
    const observer = new QueryObserver<unknown>(this.#deps.client, options);
    this.#projects.set(h.id, { observer, unsubscribe: observer.subscribe(() => this.#recompute()) });
  }

  #keptProjects(): KeptProject[] {
    const out: KeptProject[] = [];
    for (const h of this.#hosts) {
      if (!h.connected) continue;
      const list = this.#deps.client.getQueryData<unknown>(queryKeys.workspaces(h.id));
      if (!Array.isArray(list)) continue;
      for (const w of list) {
        if (!isObj(w) || typeof w.path !== "string" || num(w.hidden_at) !== undefined) continue;
        out.push({ hostId: h.id, path: w.path, label: typeof w.label === "string" && w.label !== "" ? w.label : null });
      }
    }
    return out;
  }

  /** The projects' lists are asked again whenever a machine's projects or their archive times change. */
  #watchProjectSet(rows: readonly ChatRow[]): void {
    const set = [...new Set(rows.map((r) => `${r.hostId}\u0000${r.workspacePath}\u0000${r.workspaceHiddenAtMs ?? ""}`))].sort().join("\u0001");
    if (set === this.#projectSet) return;
    const first = this.#projectSet === "";
    this.#projectSet = set;
    if (!first && this.#deps.workspaces) this.#deps.client.invalidateQueries({ queryKey: queryKeys.workspaces() }).catch(() => {});
  }

  #listsNow(): Map<string, readonly ChatRecord[]> {
    const out = new Map<string, readonly ChatRecord[]>();
    for (const h of this.#hosts) {
      const d = this.#deps.client.getQueryData<SessionsData>(queryKeys.sessions(h.id));
      if (d) out.set(h.id, d.sessions as ChatRecord[]);
    }
    return out;
  }

  // -------------------------------------------------------------------------------------------
  // Status feed, subscriptions and rows.

  #changed(): void {
    if (this.#stopped) return;
    const lists = this.#listsNow();
    this.#feedStatus(lists);
    this.#subscriptions(lists);
    this.#recompute(lists);
  }

  #feedStatus(lists: Map<string, readonly ChatRecord[]>): void {
    const batch: Parameters<typeof statusSnapshots>[0] = [];
    for (const [hostId, sessions] of lists) {
      for (const s of sessions) {
        if (!isObj(s) || typeof s.id !== "string") continue;
        const lastSeq = num(s.last_seq) ?? 0;
        const e: Parameters<typeof statusSnapshots>[0][number] = {
          hostId, sessionId: s.id, state: typeof s.state === "string" ? s.state : null, lastSeq,
          attentionSeq: num(s.attention_seq) ?? lastSeq, pendingApprovals: num(s.pending_approvals) ?? null,
          visible: this.#open !== null && this.#open.visible && this.#open.hostId === hostId && this.#open.sessionId === s.id,
        };
        const seen = num(s.last_seen_seq);
        if (seen !== undefined) e.lastSeenSeq = seen;
        batch.push(e);
      }
    }
    statusSnapshots(batch);
    const known = new Set(this.#hosts.map((h) => h.id));
    const keep = (host: string, session: string) => {
      if (!known.has(host)) return false;
      const l = lists.get(host);
      if (!l) return true;
      if (this.#open && this.#open.hostId === host && this.#open.sessionId === session) return true;
      return l.some((s) => s.id === session);
    };
    pruneStatuses(keep);
    const keepKey = (k: string) => {
      const i = k.indexOf("\u0000");
      return keep(k.slice(0, i), k.slice(i + 1));
    };
    for (const k of [...this.#observed.keys()]) if (!keepKey(k)) this.#observed.delete(k);
    for (const cb of [...this.#pruners]) cb(keepKey);
  }

  #subscriptions(lists: Map<string, readonly ChatRecord[]>): void {
    const hosts = this.#hosts.map((h) => ({ id: h.id, connected: h.connected, compatible: !blocked(h.compat) }));
    const plan = planSubscriptions(hosts, lists, this.#open, new Set(this.#held.keys()), this.#observed);
    for (const key of plan.drop) {
      this.#held.delete(key);
      const i = key.indexOf("\u0000");
      const host = key.slice(0, i);
      this.#deps.sessions.detach(host, fleetSubscriptionId(this.#deps.tag, host, key.slice(i + 1))).catch(() => {});
    }
    for (const a of plan.attach) {
      const attempt = ++this.#attempt;
      this.#held.set(a.key, attempt);
      this.#deps.sessions
        .attach(a.hostId, {
          subscription_id: fleetSubscriptionId(this.#deps.tag, a.hostId, a.sessionId), session_id: a.sessionId, level: "status", since_seq: a.sinceSeq,
        })
        .catch(() => {
          if (this.#held.get(a.key) === attempt) this.#held.delete(a.key);
        });
    }
  }

  /** Events may have been lost: every chat list is fetched again and every followed chat
   * attaches again from the sequence seen on it, so that the gateway replays what was missed. */
  #resync(): void {
    if (this.#stopped) return;
    for (const h of this.#hosts) void this.#deps.client.invalidateQueries({ queryKey: queryKeys.sessions(h.id) });
    this.#changed(); // detaches what is no longer followed
    this.#held.clear();
    this.#changed();
  }

  /** Held status subscriptions (for inspection). */
  heldSubscriptions(): string[] {
    return [...this.#held.keys()];
  }

  #recompute(lists = this.#listsNow()): void {
    if (this.#stopped) return;
    const rowHosts = this.#hosts.map((h) => ({ id: h.id, label: h.label, up: h.connected && h.healthy, compat: h.compat }));
    const statuses = conversationStatusStore.getState().records;
    const all = this.#rows.build(rowHosts, lists, statuses, this.#open);
    const prev = this.store.getState();
    let live = all.filter((r) => !this.#deleted.has(conversationKey(r.hostId, r.sessionId)));
    if (this.#holds.size > 0) {
      live = live.map((r) => {
        const h = this.#holds.get(conversationKey(r.hostId, r.sessionId));
        return h && h.atMs !== r.hiddenAtMs ? { ...r, hiddenAtMs: h.atMs } : r;
      });
    }
    const same = (a: ChatRow[], b: ChatRow[]) => a.length === b.length && a.every((r, i) => r === b[i]);
    const liveRows = same(live, prev.liveRows) ? prev.liveRows : live;
    const fleet = liveRows.filter((r) => archiveReason(r) === null);
    const archived = liveRows.filter((r) => archiveReason(r) !== null);
    // A started chat's stand-in goes as soon as its real row is shown.
    this.#pending = this.#pending.filter((p) => !(p.sessionId && fleet.some((r) => r.hostId === p.hostId && r.sessionId === p.sessionId)));
    const pendingRows = this.#pending.map((p) => this.#pendingRow(p));
    const fleetRows = same(fleet, prev.fleetRows) ? prev.fleetRows : fleet;
    const archivedRows = same(archived, prev.archivedRows) ? prev.archivedRows : archived;
    const sidebar = [...pendingRows, ...fleetRows];
    this.#watchProjectSet(liveRows);
    const kept = this.#keptProjects();
    const keptProjects = sameProjects(kept, prev.keptProjects) ? prev.keptProjects : kept;
    const labels = new Map<string, string>();
    for (const r of liveRows) if (r.workspaceLabel) labels.set(`${r.hostId}\u0000${r.workspacePath}`, r.workspaceLabel);
    for (const p of keptProjects) {
      const key = `${p.hostId}\u0000${p.path}`;
      if (p.label && !labels.has(key)) labels.set(key, p.label);
    }
    const visibleHosts = new Set(fleetRows.map((r) => r.hostId));
    const incompatibleHosts = this.#hosts
      .filter((h) => blocked(h.compat) && !visibleHosts.has(h.id))
      .map((h) => {
        const c = h.compat as Json;
        return { id: h.id, label: hostLabel(h.id, h.label), detail: `gateway ${String(c.gateway_version ?? "unknown")} · app expects ${String(c.expected_gw_version ?? "unknown")}` };
      });
    this.store.setState({
      liveRows, fleetRows, archivedRows,
      pendingConversations: { entries: this.#pending, rows: pendingRows },
      sidebarRows: same(sidebar, prev.sidebarRows) ? prev.sidebarRows : sidebar,
      incompatibleHosts: incompatibleHosts.length === 0 && prev.incompatibleHosts.length === 0 ? prev.incompatibleHosts : incompatibleHosts,
      keptProjects,
      projectLabels: sameLabels(labels, prev.projectLabels) ? prev.projectLabels : labels,
    });
  }

  #pendingRow(p: PendingChat): ChatRow {
    const host = this.#hosts.find((h) => h.id === p.hostId);
    return {
      hostId: p.hostId, sessionId: p.sessionId ?? p.id, hostLabel: hostLabel(p.hostId, host?.label ?? p.hostId), title: p.title,
      workspacePath: p.workspacePath, workspaceLabel: null, agent_info: p.agent_info, model_label: null, model: null, branch: null,
      usage: null, parent: null, createdAtMs: p.startedAtMs, lastSeq: 0, state: "running", pendingApprovals: 0, errored: false,
      unread: false, lastActivityMs: p.startedAtMs, lastPromptMs: p.startedAtMs, hiddenAtMs: null, workspaceHiddenAtMs: null,
      pinnedAtMs: null, compat: host?.compat ?? null, hostUp: true, pending: true,
    };
  }

  // -------------------------------------------------------------------------------------------
  // Fleet notifications.

  #onNotification(item: GatewayEventItem): void {
    if (item.method === eventsDroppedMethod) {
      this.#resync();
      return;
    }
    const p = item.params;
    if (!isObj(p) || typeof p.subscription_id !== "string") return;
    const route = parseFleetSubscription(this.#deps.tag, p.subscription_id);
    if (!route) return;
    const { hostId, sessionId } = route;
    const visible = this.#open !== null && this.#open.visible && this.#open.hostId === hostId && this.#open.sessionId === sessionId;
    const observe = (seq: number) => this.observe(hostId, sessionId, seq);
    switch (item.method) {
      case "snapshot": {
        const eventSeq = num(p.event_seq);
        if (eventSeq === undefined) return;
        const s = isObj(p.session) ? p.session : {};
        const meta = isObj(s.meta) ? s.meta : {};
        if (typeof meta.state === "string") {
          const snap: Parameters<typeof statusSnapshot>[2] = {
            state: meta.state, lastSeq: eventSeq, attentionSeq: num(meta.attention_seq) ?? eventSeq,
            pendingApprovals: num(meta.pending_approvals) ?? 0, visible,
          };
          if (typeof meta.title === "string") snap.title = meta.title;
          statusSnapshot(hostId, sessionId, snap);
        }
        observe(eventSeq);
        break;
      }
      case "replay":
      case "event": {
        const events = item.method === "replay" ? p.events : [p.event];
        const seq = num(item.method === "replay" ? p.high_water_seq : p.seq);
        if (!Array.isArray(events) || seq === undefined || (item.method === "event" && !isObj(p.event))) return;
        for (const e of events) {
          if (!isObj(e) || !isObj(e.payload) || typeof e.payload.type !== "string") continue;
          const es = item.method === "event" ? seq : num(e.seq);
          if (es !== undefined) statusEvent(hostId, sessionId, e.payload as { type: string }, es, visible);
        }
        observe(seq);
        break;
      }
      default:
        return;
    }
    for (const cb of [...this.#followers]) cb(hostId, sessionId, item.method, p, visible);
  }

  #pruners = new Set<(keep: (key: string) => boolean) => void>();

  /** Follows the pruning of chats that no longer exist (keys as the status store's). */
  onPrune(cb: (keep: (key: string) => boolean) => void): () => void {
    this.#pruners.add(cb);
    return () => this.#pruners.delete(cb);
  }

  #followers = new Set<(host: string, session: string, method: string, params: Json, visible: boolean) => void>();

  /** Follows every fleet notification after the status store took it (attention tracking). */
  follow(cb: (host: string, session: string, method: string, params: Json, visible: boolean) => void): () => void {
    this.#followers.add(cb);
    return () => this.#followers.delete(cb);
  }

  // -------------------------------------------------------------------------------------------
  // Overlays.

  markDeleted(host: string, session: string): void {
    this.#deleted.add(conversationKey(host, session));
    this.#recompute();
  }

  holdArchived(host: string, session: string, archived: boolean): () => void {
    const key = conversationKey(host, session);
    const id = ++this.#holdIds;
    this.#holds.set(key, { atMs: archived ? this.#deps.now() : null, id });
    this.#recompute();
    return () => {
      if (this.#holds.get(key)?.id !== id) return;
      this.#holds.delete(key);
      this.#recompute();
    };
  }

  // -------------------------------------------------------------------------------------------
  // Starting a chat.

  async startChat(
    hostId: string, origin: string, params: Json & { workspace_path: string; content: unknown[] },
  ): Promise<{ session: SessionRecord; prompted: Promise<void> }> {
    const entry: PendingChat = {
      id: `pending-${++this.#pendingIds}`, hostId, workspacePath: params.workspace_path,
      agent_info: isObj(params.agent_info) ? params.agent_info : null, title: typeof params.title === "string" ? params.title : "",
      startedAtMs: this.#deps.now(), origin,
    };
    this.#pending = [...this.#pending, entry];
    this.#recompute();
    const create: Json = { ...params };
    delete create.agent_info;
    delete create.content;
    let session: SessionRecord;
    try {
      session = (await this.#deps.sessions.create(hostId, create)) as SessionRecord;
    } catch (err) {
      this.#pending = this.#pending.filter((p) => p !== entry);
      this.#recompute();
      throw err;
    }
    const client = this.#deps.client;
    putSession(client, hostId, session);
    this.#pending = this.#pending.map((p) => (p === entry ? { ...p, sessionId: session.id } : p));
    this.#recompute();
    const prompted = (async () => {
      await markPromptAccepted(client, hostId, session.id);
      try {
        await this.#deps.sessions.prompt(hostId, session.id, params.content);
      } catch (err) {
        // The chat exists: show it idle again rather than a stand-in.
        const seq = statusSeqOf(hostId, session.id);
        statusSnapshot(hostId, session.id, { state: "idle", lastSeq: seq, attentionSeq: 0, pendingApprovals: 0, visible: false });
        showSessionIdle(client, hostId, session.id);
        this.#pending = this.#pending.filter((p) => p.sessionId !== session.id);
        this.#recompute();
        client.invalidateQueries({ queryKey: queryKeys.sessions(hostId) }).catch(() => {});
        throw err;
      }
      await markPromptAccepted(client, hostId, session.id);
    })();
    prompted.catch(() => {});
    return { session, prompted };
  }

  stop(): void {
    if (this.#stopped) return;
    this.#stopped = true;
    for (const u of this.#unsubscribe) u();
    for (const [, l] of this.#lists) {
      l.unsubscribe();
      l.observer.destroy();
    }
    this.#lists.clear();
    for (const [, p] of this.#projects) {
      p.unsubscribe();
      p.observer.destroy();
    }
    this.#projects.clear();
    for (const key of this.#held.keys()) {
      const i = key.indexOf("\u0000");
      const host = key.slice(0, i);
      this.#deps.sessions.detach(host, fleetSubscriptionId(this.#deps.tag, host, key.slice(i + 1))).catch(() => {});
    }
    this.#held.clear();
  }
}

function waitAtMost(p: Promise<unknown>, ms: number): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, ms);
  });
  return Promise.race([p.then(() => {}), timeout]).finally(() => clearTimeout(timer));
}

const sameProjects = (a: readonly KeptProject[], b: readonly KeptProject[]) =>
  a.length === b.length && a.every((p, i) => p.hostId === b[i]?.hostId && p.path === b[i]?.path && p.label === b[i]?.label);

const sameLabels = (a: ReadonlyMap<string, string>, b: ReadonlyMap<string, string>) =>
  a.size === b.size && [...a].every(([k, v]) => b.get(k) === v);

/** The page's subscription tag: 8 lowercase hex digits kept in localStorage. */
export function subscriptionTag(storage: Pick<Storage, "getItem" | "setItem"> | undefined, uuid: () => string, key: string): string {
  try {
    if (!storage) return "";
    const t = storage.getItem(key);
    if (validTag(t)) return t;
    const fresh = uuid().replace(/-/g, "").slice(0, 8).toLowerCase();
    storage.setItem(key, fresh);
    return fresh;
  } catch {
    return "";
  }
}


/** A prompt the gateway took: the chat shows running in its status and in its machine's list. */
export async function markPromptAccepted(client: QueryClient, host: string, session: string): Promise<void> {
  statusPromptAccepted(host, session, statusSeqOf(host, session));
  await promptAccepted(client, host, session);
}
