// Keeps one open chat's timeline in step with its session on the gateway: shows a cached copy
// at once, subscribes with `session.attach`, applies the snapshot or replay and then every live
// event (batched), pages in older items on request, keeps the chat's record and capabilities
// fresh, saves the timeline to the caches and ends the subscription when the chat closes.
import type { SessionCalls } from "../gateway/api/sessions";
import { eventsDroppedMethod } from "../gateway/eventsDropped";
import { errorText } from "../gateway/model/errors";
import { isObj, num, type Json } from "./model/json";
import {
  applySync, emptyTimeline, hasStreamingItem, persistTimeline, restoreTimeline,
  type OlderPage, type SessionTimeline, type TimelineAction, type TimelineEntry, type TimelineSync,
} from "./model/timeline";

const tailItems = 300;
const olderPageItems = 300;
const liveBatchMs = 33;
export const saveIdleMs = 1500;
export const olderRetryMs = 2000;
/** How long a connected chat with no copy in memory waits for its stored copy before it
 * attaches: with the copy, the gateway resumes after its seq instead of sending a snapshot, which
 * carries no turns nor answered approvals. A copy that comes later is joined into the live timeline. */
export const storedWaitMs = 1000;

export type AttachState = "idle" | "inflight" | "ok" | "failed";
export type OlderState = "idle" | "loading" | "ready" | "failed";

/** What a chat screen reads; a new object on every change. */
export interface TranscriptView {
  timeline: SessionTimeline;
  seq: number | null;
  restoredFromMemory: boolean;
  meta: Json | null;
  capabilities: Json | null;
  attach: AttachState;
  connectError: string | null;
  detachedReason: string | null;
  terminal: boolean;
  cachedAtMs: number | null;
  lastLiveMs: number | null;
  older: OlderState;
  /** What the local history says it lost, while the shown copy was read from it (until a
   * snapshot replaces that copy): the native side's sentence. */
  historyDamage: string | null;
}

export interface MemoryRecord {
  timeline: SessionTimeline;
  meta: Json | null;
  lastSeq: number | null;
  savedAtMs: number;
}

// The view of a chat before any gateway news: what the in-memory record holds, else empty.
export function initialTranscriptView(cached: MemoryRecord | undefined): TranscriptView {
  return {
    timeline: cached?.timeline ?? emptyTimeline(),
    seq: cached?.lastSeq ?? null,
    restoredFromMemory: cached !== undefined,
    meta: cached?.meta ?? null,
    capabilities: null,
    attach: "idle",
    connectError: null,
    detachedReason: null,
    terminal: false,
    cachedAtMs: cached?.savedAtMs ?? null,
    lastLiveMs: null,
    older: "idle",
    historyDamage: null,
  };
}

export interface StoredRecord {
  timeline: object;
  meta: unknown;
  lastSeq: number;
  savedAtMs: number;
}

export interface GatewayNotification {
  host_id: string;
  method: string;
  params: unknown;
}

export interface TranscriptDeps {
  sessions: SessionCalls;
  /** `session.attach`, repeated once without `tail_items` for gateways that reject it. */
  attach(host: string, params: Json): Promise<unknown>;
  subscribe(cb: (n: GatewayNotification) => void): () => void;
  isConnected(host: string): boolean;
  onConnected(cb: (host: string) => void): () => void;
  memory: { get(key: string): MemoryRecord | undefined; set(key: string, r: MemoryRecord): void };
  stored: {
    read(host: string, session: string): Promise<StoredRecord | null>;
    save(host: string, session: string, timeline: object, meta: unknown, lastSeq: number): Promise<void>;
  };
  historyRead(host: string, session: string): Promise<unknown>;
  /** Every notification of the chat, in order, for its status and attention tracking. */
  notify(host: string, session: string, method: string, params: Json, visible: boolean, title: string): void;
  markViewed(host: string, session: string, seq: number): void;
  fillMeta(host: string, meta: Json): Json;
  onIconsChanged(cb: () => void): () => void;
  onPageHide(cb: () => void): () => void;
  uuid(): string;
  now(): number;
}

const refetchTypes = new Set(["session_model", "session_effort", "session_commands"]);

export const memoryKey = (host: string, session: string): string => `${host}\u0000${session}`;

function needsCapabilities(events: readonly unknown[]): boolean {
  for (const e of events) {
    if (isObj(e) && isObj(e.payload) && typeof e.payload.type === "string" && refetchTypes.has(e.payload.type)) return true;
  }
  return false;
}

interface ReadyPage extends OlderPage {
  before: number;
  start: number;
}

export class SessionTranscriptSync {
  readonly host: string;
  readonly session: string;
  readonly #deps: TranscriptDeps;
  readonly #subscriptionId: string;
  #sync: TimelineSync;
  #view: TranscriptView;
  #listeners = new Set<() => void>();
  #closed = false;
  #visible: boolean;
  #attachSent = false;
  #metaPending = false;
  #live = false;
  #savingAllowed = false;
  #lastSeenSeq = 0;
  #buffer: unknown[] = [];
  #bufferSeq: number | null = null;
  // When the buffer's last event came.
  #bufferLiveMs: number | null = null;
  #batchTimer: ReturnType<typeof setTimeout> | null = null;
  #saveTimer: ReturnType<typeof setTimeout> | null = null;
  #lastWritten: SessionTimeline | null = null;
  #lastWrittenMeta: Json | null = null;
  #olderFor: number | null = null;
  #olderPage: ReadyPage | null = null;
  #olderRequest = 0;
  #olderFailedAt = -Infinity;
  #olderInFlight: Promise<ReadyPage | null> | null = null;
  #unsubscribe: Array<() => void> = [];

  constructor(host: string, session: string, visible: boolean, deps: TranscriptDeps) {
    this.host = host;
    this.session = session;
    this.#deps = deps;
    this.#visible = visible;
    const cached = deps.memory.get(memoryKey(host, session));
    this.#sync = cached ? { timeline: cached.timeline, seq: cached.lastSeq } : { timeline: emptyTimeline(), seq: null };
    if (cached) this.#savingAllowed = true;
    this.#view = initialTranscriptView(cached);
    this.#subscriptionId = deps.uuid();
    this.#unsubscribe.push(deps.subscribe((n) => this.#onNotification(n)));
    this.#unsubscribe.push(deps.onConnected((h) => this.#onHostConnected(h)));
    this.#unsubscribe.push(deps.onIconsChanged(() => this.#refillMeta()));
    this.#unsubscribe.push(deps.onPageHide(() => this.#saveStoredNow()));
    const hydrated = this.#hydrate(cached === undefined);
    if (deps.isConnected(host)) {
      if (cached) this.#attach();
      else this.#attachOnceHydrated(hydrated);
      this.refetchMeta();
      this.#refetchCapabilities();
    } else {
      this.#patch({ attach: "failed" });
      this.#metaPending = true;
    }
  }

  // Attaches once the stored copy is in (or is known to be missing), or after `storedWaitMs`.
  #attachOnceHydrated(hydrated: Promise<void>): void {
    let waiting = true;
    const go = () => {
      if (!waiting) return;
      waiting = false;
      clearTimeout(timer);
      if (!this.#closed && !this.#attachSent) this.#attach();
    };
    const timer = setTimeout(go, storedWaitMs);
    void hydrated.then(go, go);
  }

  get view(): TranscriptView {
    return this.#view;
  }

  get subscriptionId(): string {
    return this.#subscriptionId;
  }

  subscribe(cb: () => void): () => void {
    this.#listeners.add(cb);
    return () => this.#listeners.delete(cb);
  }

  #patch(p: Partial<TranscriptView>): void {
    if (this.#closed) return;
    let changed = false;
    for (const [k, v] of Object.entries(p)) {
      if (!Object.is(this.#view[k as keyof TranscriptView], v)) changed = true;
    }
    if (!changed) return;
    this.#view = { ...this.#view, ...p };
    for (const cb of [...this.#listeners]) cb();
  }

  // -------------------------------------------------------------------------------------------
  // Applying data.

  #apply(action: TimelineAction): void {
    const next = applySync(this.#sync, action);
    if (next === this.#sync) return;
    this.#sync = next;
    this.#patch({ timeline: next.timeline, seq: next.seq });
    this.#changed();
  }

  #changed(): void {
    if (!this.#savingAllowed) return;
    const now = this.#deps.now();
    this.#deps.memory.set(memoryKey(this.host, this.session), {
      timeline: this.#sync.timeline,
      meta: this.#view.meta,
      lastSeq: this.#sync.seq,
      savedAtMs: this.#view.lastLiveMs ?? this.#view.cachedAtMs ?? now,
    });
    this.#scheduleStoredSave();
  }

  #running(): boolean {
    const state = this.#sync.timeline.sessionState ?? (typeof this.#view.meta?.state === "string" ? this.#view.meta.state : null);
    return state === "running";
  }

  #scheduleStoredSave(): void {
    if (this.#saveTimer !== null) clearTimeout(this.#saveTimer);
    this.#saveTimer = null;
    if (!this.#live || this.#running()) return;
    this.#saveTimer = setTimeout(() => {
      this.#saveTimer = null;
      this.#saveStoredNow();
    }, saveIdleMs);
  }

  #saveStoredNow(): void {
    if (!this.#live) return;
    const t = this.#sync.timeline;
    if (t === this.#lastWritten && this.#view.meta === this.#lastWrittenMeta) return;
    this.#lastWritten = t;
    this.#lastWrittenMeta = this.#view.meta;
    this.#deps.stored.save(this.host, this.session, persistTimeline(t), this.#view.meta, this.#sync.seq ?? 0).catch(() => {});
  }

  #noteLive(): void {
    this.#live = true;
    this.#savingAllowed = true;
    this.#patch({ lastLiveMs: this.#deps.now() });
  }

  // -------------------------------------------------------------------------------------------
  // Gateway notifications.

  #title(): string {
    const t = this.#sync.timeline.title ?? (typeof this.#view.meta?.title === "string" ? this.#view.meta.title : null);
    return t ?? "New chat";
  }

  #onNotification(n: GatewayNotification): void {
    if (this.#closed) return;
    if (n.method === eventsDroppedMethod) {
      this.#resync();
      return;
    }
    if (n.host_id !== this.host) return;
    const p = n.params;
    if (!isObj(p) || p.subscription_id !== this.#subscriptionId) return;
    switch (n.method) {
      case "snapshot": {
        const eventSeq = num(p.event_seq);
        if (eventSeq === undefined) return;
        this.#deps.notify(this.host, this.session, n.method, p, this.#visible, this.#title());
        this.#onSnapshot(p.session, eventSeq);
        return;
      }
      case "replay": {
        const high = num(p.high_water_seq);
        if (!Array.isArray(p.events) || high === undefined) return;
        this.#deps.notify(this.host, this.session, n.method, p, this.#visible, this.#title());
        this.#flush();
        this.#noteLive();
        this.#apply({ type: "replay", events: p.events, seq: high });
        if (needsCapabilities(p.events)) this.#refetchCapabilities();
        this.#patch({ detachedReason: null, cachedAtMs: null });
        this.#lastSeenSeq = Math.max(this.#lastSeenSeq, high);
        return;
      }
      case "event": {
        const seq = num(p.seq);
        if (!isObj(p.event) || seq === undefined) return;
        this.#deps.notify(this.host, this.session, n.method, p, this.#visible, this.#title());
        // The view changes with the batch, not with each event: a screen reading it draws once
        // per batch however many events a flood brings in between.
        this.#live = true;
        this.#savingAllowed = true;
        this.#bufferLiveMs = this.#deps.now();
        this.#buffer.push(p.event);
        this.#bufferSeq = seq;
        this.#batchTimer ??= setTimeout(() => {
          this.#batchTimer = null;
          this.#flush();
        }, liveBatchMs);
        this.#lastSeenSeq = Math.max(this.#lastSeenSeq, seq);
        return;
      }
      case "detached": {
        const reason = typeof p.reason === "string" ? p.reason : "unknown";
        this.#deps.notify(this.host, this.session, n.method, p, this.#visible, this.#title());
        this.#flush();
        this.#patch({ detachedReason: reason, terminal: reason === "session_gone" });
        return;
      }
      default:
        return;
    }
  }

  #onSnapshot(session: unknown, eventSeq: number): void {
    if (this.#batchTimer !== null) clearTimeout(this.#batchTimer);
    this.#batchTimer = null;
    const kept = this.#buffer.filter((e) => {
      const s = isObj(e) ? num(e.seq) : undefined;
      return s !== undefined && s > eventSeq;
    });
    this.#buffer = [];
    this.#bufferSeq = null;
    this.#noteLive();
    this.#apply({ type: "snapshot", session, seq: eventSeq });
    let last = eventSeq;
    if (kept.length > 0) {
      last = num((kept[kept.length - 1] as Json).seq) ?? eventSeq;
      this.#apply({ type: "replay", events: kept, seq: last });
      if (needsCapabilities(kept)) this.#refetchCapabilities();
    }
    this.#patch({ detachedReason: null, cachedAtMs: null, historyDamage: null });
    this.#lastSeenSeq = Math.max(this.#lastSeenSeq, last);
  }

  /** Applies the buffered live events as one replay. */
  #flush(): void {
    if (this.#batchTimer !== null) clearTimeout(this.#batchTimer);
    this.#batchTimer = null;
    if (this.#buffer.length === 0) return;
    const events = this.#buffer;
    const seq = this.#bufferSeq;
    this.#buffer = [];
    this.#bufferSeq = null;
    this.#patch({ lastLiveMs: this.#bufferLiveMs, detachedReason: null });
    this.#apply({ type: "replay", events, seq });
    if (needsCapabilities(events)) this.#refetchCapabilities();
  }

  // -------------------------------------------------------------------------------------------
  // Attach, record and capabilities.

  #attach(): void {
    this.#attachSent = true;
    this.#patch({ attach: "inflight" });
    const params: Json = { subscription_id: this.#subscriptionId, session_id: this.session, level: "full", tail_items: tailItems };
    if (this.#sync.seq !== null && !hasStreamingItem(this.#sync.timeline)) params.since_seq = this.#sync.seq;
    this.#deps.attach(this.host, params).then(
      () => this.#patch({ attach: "ok", connectError: null }),
      (err: unknown) => this.#patch({ attach: "failed", connectError: errorText(err) }),
    );
  }

  /** Events of this chat may have been lost: attach again (the gateway replays what came
   * after the seq the timeline has) and read the record again. */
  #resync(): void {
    if (!this.#deps.isConnected(this.host)) return;
    this.#attach();
    this.refetchMeta();
  }

  #onHostConnected(host: string): void {
    if (this.#closed || host !== this.host) return;
    if (this.#view.attach === "failed") this.#attach();
    if (this.#metaPending) {
      this.#metaPending = false;
      this.refetchMeta();
      this.#refetchCapabilities();
    }
  }

  setMeta(meta: Json | null): void {
    this.#patch({ meta: meta ? this.#deps.fillMeta(this.host, meta) : null });
    this.#changed();
  }

  refetchMeta(): void {
    this.#deps.sessions.get(this.host, this.session).then(
      (r) => {
        if (isObj(r) && isObj(r.session)) this.setMeta(r.session);
      },
      () => {},
    );
  }

  #refetchCapabilities(): void {
    this.#deps.sessions.capabilities(this.host, this.session).then(
      (r) => {
        if (isObj(r) && isObj(r.capabilities)) this.#patch({ capabilities: r.capabilities });
      },
      () => {},
    );
  }

  #refillMeta(): void {
    if (this.#view.meta) this.#patch({ meta: this.#deps.fillMeta(this.host, this.#view.meta) });
  }

  setVisible(visible: boolean): void {
    const was = this.#visible;
    this.#visible = visible;
    if (visible && !was) this.#markViewed();
  }

  #markViewed(): void {
    if (this.#lastSeenSeq > 0) this.#deps.markViewed(this.host, this.session, this.#lastSeenSeq);
  }

  // -------------------------------------------------------------------------------------------
  // Slower caches.

  async #hydrate(readStored: boolean): Promise<void> {
    let record: StoredRecord | null = null;
    if (readStored) {
      try {
        record = await this.#deps.stored.read(this.host, this.session);
      } catch {
        record = null;
      }
    }
    let history: unknown = null;
    if (!this.#closed && !this.#deps.isConnected(this.host)) {
      try {
        history = await this.#deps.historyRead(this.host, this.session);
      } catch {
        history = null;
      }
    }
    if (this.#closed) return;
    const h = isObj(history) ? history : null;
    const hSeq = h ? num(h.last_seq) : undefined;
    const recordSeq = record ? num(record.lastSeq) ?? -Infinity : -Infinity;
    const current = this.#sync.seq ?? -Infinity;
    let restored: { timeline: SessionTimeline; seq: number | null; meta: unknown; at: number | null } | null = null;
    const hEvents: readonly unknown[] = h && Array.isArray(h.events) ? h.events : [];
    const fromHistory = h !== null && hEvents.length > 0 && hSeq !== undefined && hSeq > current && hSeq > recordSeq;
    if (fromHistory) {
      const t = applySync({ timeline: emptyTimeline(), seq: null }, { type: "replay", events: hEvents }).timeline;
      restored = { timeline: t, seq: hSeq, meta: h.meta, at: num(h.synced_at_ms) ?? null };
    } else if (record) {
      restored = { timeline: restoreTimeline(record.timeline), seq: num(record.lastSeq) ?? null, meta: record.meta, at: num(record.savedAtMs) ?? null };
    }
    // Live data came first (the copy was slow): it stays, and the copy gives back the rows the
    // gateway's snapshot does not carry.
    if (this.#live) {
      if (restored) {
        this.#metaFromCopy(restored.meta);
        this.#apply({ type: "join", kept: restored.timeline });
      }
      return;
    }
    // What the history lost is said when its copy is shown, or when nothing is (the chat would
    // look empty without a word why); not when a newer copy of the page's own caches is.
    const inMemoryShown = !readStored;
    const shownElsewhere = restored ? !fromHistory : inMemoryShown;
    if (h && typeof h.damage === "string" && !shownElsewhere) this.#patch({ historyDamage: h.damage });
    if (!restored) {
      this.#savingAllowed = true;
      return;
    }
    this.#savingAllowed = true;
    this.#metaFromCopy(restored.meta);
    this.#patch({ cachedAtMs: restored.at });
    this.#apply({ type: "hydrate", state: restored.timeline, seq: restored.seq });
    // The hydrated copy counts as already saved.
    this.#lastWritten = this.#sync.timeline;
    this.#lastWrittenMeta = this.#view.meta;
  }

  // A cached copy's record is shown only while none is known.
  #metaFromCopy(meta: unknown): void {
    if (this.#view.meta === null && isObj(meta)) this.#patch({ meta: this.#deps.fillMeta(this.host, meta) });
  }

  // -------------------------------------------------------------------------------------------
  // Older pages.

  /** Starts fetching the page before the first loaded item. */
  fetchOlder(): void {
    const before = this.#sync.timeline.itemsBefore;
    if (this.#closed || before <= 0 || !this.#deps.isConnected(this.host)) return;
    if (this.#olderFor === before && (this.#view.older === "loading" || this.#view.older === "ready")) return;
    if (this.#deps.now() - this.#olderFailedAt < olderRetryMs) return;
    void this.#requestPage(before);
  }

  #requestPage(before: number): Promise<ReadyPage | null> {
    const id = ++this.#olderRequest;
    this.#olderFor = before;
    this.#olderPage = null;
    this.#patch({ older: "loading" });
    this.#olderInFlight = this.#deps.sessions
      .items(this.host, this.session, before, olderPageItems)
      .then(
        (r): ReadyPage | null => {
          if (this.#closed || id !== this.#olderRequest) return null;
          const o = isObj(r) ? r : {};
          const start = num(o.start) ?? Math.max(0, before - (Array.isArray(o.items) ? o.items.length : 0));
          const page: ReadyPage = { before, start, items: o.items, messages: o.messages };
          this.#olderPage = page;
          this.#olderInFlight = null;
          this.#patch({ older: "ready" });
          return page;
        },
        (): null => {
          if (this.#closed || id !== this.#olderRequest) return null;
          this.#olderFor = null;
          this.#olderInFlight = null;
          this.#olderFailedAt = this.#deps.now();
          this.#patch({ older: "failed" });
          return null;
        },
      );
    return this.#olderInFlight;
  }

  /** Applies a page that is ready. */
  applyOlder(): void {
    const page = this.#olderPage;
    if (!page) return;
    this.#olderPage = null;
    this.#olderFor = null;
    this.#apply({ type: "older", page });
    this.#patch({ older: "idle" });
  }

  /** Fetches and applies pages until nothing is left before the first item; null when a fetch fails. */
  async loadAllOlder(): Promise<readonly TimelineEntry[] | null> {
    while (!this.#closed && this.#sync.timeline.itemsBefore > 0) {
      const before = this.#sync.timeline.itemsBefore;
      let page = this.#olderPage?.before === before ? this.#olderPage : null;
      if (!page) {
        const inFlight = this.#olderFor === before ? this.#olderInFlight : null;
        page = await (inFlight ?? this.#requestPage(before));
        if (!page) {
          if (!this.#closed) this.#patch({ older: "idle" });
          return null;
        }
      }
      if (page.before === this.#sync.timeline.itemsBefore) {
        this.#olderPage = page;
        this.applyOlder();
        // A page that does not move the start back would loop for ever.
        if (this.#sync.timeline.itemsBefore >= before) break;
      } else {
        this.#olderPage = null;
        this.#olderFor = null;
      }
    }
    if (this.#closed) return null;
    this.#patch({ older: "idle" });
    return this.#sync.timeline.entries;
  }

  // -------------------------------------------------------------------------------------------

  close(): void {
    if (this.#closed) return;
    for (const u of this.#unsubscribe) u();
    this.#unsubscribe = [];
    if (this.#batchTimer !== null) clearTimeout(this.#batchTimer);
    this.#batchTimer = null;
    this.#buffer = [];
    if (this.#saveTimer !== null) clearTimeout(this.#saveTimer);
    this.#saveTimer = null;
    if (this.#attachSent) {
      this.#deps.sessions.detach(this.host, this.#subscriptionId).catch(() => {});
    }
    this.#markViewed();
    this.#closed = true;
    setTimeout(() => this.#saveStoredNow(), 0);
    this.#listeners.clear();
  }
}
