// The transcript of one open chat: an ordered list of entries plus the chat's current
// settings, built only by applying gateway subscription data (snapshots, replays, live events,
// older pages, cached copies). Every update is immutable and keeps the identity of entries that
// did not change; each new entry list records its recent predecessors and the lowest index changed,
// so that derived views (display blocks, caches) redo only the changed tail.
import { ChunkList, type ChunkDraft } from "./chunkList";
import { firstText, isObj, nonEmpty, num, sameJson, text, type Json } from "./json";
import { readItemPayload } from "../../gateway/model/items";
export { unreadableItemType } from "../../gateway/model/items";

export interface ItemPayload extends Json {
  type: string;
}

export interface Receipt extends Json {
  message_id: string;
  state: string;
}

export interface Participant extends Json {
  agent_id?: string;
  title?: string;
  handle?: string;
  machine_name?: string;
}

export interface TurnEntry {
  kind: "turn";
  key: string;
  turnId: string;
  status: "started" | "completed" | "failed";
  usage?: unknown;
  error?: unknown;
  startedAtMs?: number;
  endedAtMs?: number;
}

export interface ItemEntry {
  kind: "item";
  key: string;
  itemId: string;
  turn: string | null;
  payload: ItemPayload;
  streaming: boolean;
  startedAtMs?: number;
  endedAtMs?: number;
}

export interface ApprovalEntry {
  kind: "approval";
  key: string;
  request: Json & { id: string };
  resolution?: string;
  requestedAtMs?: number;
  resolvedAtMs?: number;
}

export interface AgentMessageEntry extends MessageFields {
  kind: "agent_message";
  key: string;
  atMs?: number;
  delivery?: Receipt;
  /** Arrived live while the chat was open (kept in memory only). */
  fresh?: boolean;
}

export interface NoticeEntry {
  kind: "notice";
  key: string;
  level: string;
  message: string;
  atMs?: number;
}

export interface UnknownEntry {
  kind: "unknown";
  key: string;
  method: string;
  raw: unknown;
}

export type TimelineEntry = TurnEntry | ItemEntry | ApprovalEntry | AgentMessageEntry | NoticeEntry | UnknownEntry;

export interface SessionTimeline {
  /** The entries as one array (made when first read). */
  readonly entries: readonly TimelineEntry[];
  /** The entries as the reducer keeps them: a change copies a chunk, not the list. */
  readonly entryList: ChunkList<TimelineEntry>;
  readonly itemPos: ReadonlyMap<string, number>;
  readonly turnPos: ReadonlyMap<string, number>;
  readonly approvalPos: ReadonlyMap<string, number>;
  readonly sessionState: string | null;
  readonly title: string | null;
  readonly model: string | null;
  /** Absent: not reported yet; null: reported as none. */
  readonly effort?: string | null;
  readonly usage: Json | null;
  readonly goal?: Json | null;
  readonly limitWait?: Json | null;
  readonly issue?: Json | null;
  readonly stopped: string | null;
  readonly deliveries: ReadonlyMap<string, Receipt>;
  readonly receptionPaused?: boolean;
  readonly itemsBefore: number;
  readonly pagedEntries: number;
  readonly nextKey: number;
}

type Entries = ChunkList<TimelineEntry>;

const emptyMap: ReadonlyMap<string, never> = new Map<string, never>();

type TimelineFields = Omit<SessionTimeline, "entries" | "entryList">;

/** A timeline's fields and its entry list; `entries`, the list's array form, is made when read. */
class Timeline {
  readonly entryList: Entries;

  constructor(fields: TimelineFields, list: Entries) {
    Object.assign(this, fields);
    this.entryList = list;
  }

  get entries(): readonly TimelineEntry[] {
    return this.entryList.toArray();
  }
}

const makeTimeline = (fields: TimelineFields, list: Entries): SessionTimeline => new Timeline(fields, list) as unknown as SessionTimeline;

/** The timeline's fields besides its entries (without making the entries' array). */
function fieldsOf(t: SessionTimeline): Record<string, unknown> {
  const out: Record<string, unknown> = { ...t };
  delete out.entries;
  delete out.entryList;
  return out;
}

/** The entry list of a timeline, also of one built elsewhere with a plain `entries` array. */
const listOf = (t: SessionTimeline): Entries => (t.entryList instanceof ChunkList ? t.entryList : ChunkList.from(t.entries));

export const emptyTimeline = (): SessionTimeline => makeTimeline({
  itemPos: emptyMap,
  turnPos: emptyMap,
  approvalPos: emptyMap,
  sessionState: null,
  title: null,
  model: null,
  usage: null,
  stopped: null,
  deliveries: emptyMap,
  itemsBefore: 0,
  pagedEntries: 0,
  nextKey: 0,
}, ChunkList.empty());

export interface OlderPage {
  before: number;
  start: number;
  items?: unknown;
  messages?: unknown;
}

export type TimelineAction =
  | { type: "snapshot"; session: unknown; seq?: number | null }
  | { type: "replay"; events: readonly unknown[]; seq?: number | null }
  | { type: "event"; event: unknown; seq?: number | null }
  | { type: "hydrate"; state: SessionTimeline; seq?: number | null }
  | { type: "join"; kept: SessionTimeline; seq?: number | null }
  | { type: "older"; page: OlderPage; seq?: number | null };

export interface TimelineSync {
  timeline: SessionTimeline;
  seq: number | null;
}

// ---------------------------------------------------------------------------------------------
// Reading gateway records. Where the gateway's member names are not fixed, the usual snake_case
// names are read first and the plain alternatives after them.

export function asReceipt(v: unknown): Receipt | undefined {
  if (!isObj(v)) return undefined;
  if (typeof v.message_id !== "string" || typeof v.state !== "string") return undefined;
  return v as Receipt;
}

/** The receipt of an `agent_message_delivery` payload: nested under `receipt`, else the payload itself. */
function deliveryReceipt(p: Json): Receipt | undefined {
  const nested = asReceipt(p.receipt) ?? asReceipt(p.delivery);
  if (nested) return nested;
  if (!asReceipt(p)) return undefined;
  const own: Json = { ...p };
  delete own.type;
  return own as Receipt;
}

const turnIdOf = (p: Json): string | undefined => firstText(p.turn_id, p.turn);
const itemIdOf = (p: Json): string | undefined => firstText(p.item_id, p.id);
function itemPayloadOf(p: Json): ItemPayload | undefined {
  const v = isObj(p.payload) ? p.payload : isObj(p.item) ? p.item : undefined;
  return v ? readItemPayload(v) : undefined;
}

function resolutionOf(p: Json): string {
  const direct = firstText(p.decision_summary, p.summary, p.resolution, p.decision);
  if (direct !== undefined) return direct;
  if (isObj(p.decision)) {
    const inner = firstText(p.decision.summary, p.decision.type, p.decision.kind);
    if (inner !== undefined) return inner;
  }
  return "Resolved";
}

/** The fields of an agent-to-agent message as the gateway sends them. */
interface MessageFields {
  from: Participant;
  to: Participant;
  text: string;
  direction: "in" | "out";
  hops?: number;
  report: boolean;
  messageId?: string;
  replyTo?: string;
  human?: boolean;
}

function messageFields(p: Json): MessageFields | undefined {
  if (!isObj(p.from) || !isObj(p.to) || typeof p.text !== "string") return undefined;
  const m: MessageFields = {
    from: p.from,
    to: p.to,
    text: p.text,
    direction: p.direction === "out" ? "out" : "in",
    report: p.report === true,
  };
  const hops = num(p.hops);
  if (hops !== undefined) m.hops = hops;
  const id = nonEmpty(p.message_id) ?? nonEmpty(p.id);
  if (id !== undefined) m.messageId = id;
  const replyTo = nonEmpty(p.reply_to);
  if (replyTo !== undefined) m.replyTo = replyTo;
  if (p.human === true) m.human = true;
  return m;
}

/** The identity that matches one agent message across a snapshot and the current timeline. */
function messageIdentity(m: { messageId?: string; atMs?: number; direction: string; text: string }): string {
  if (m.messageId !== undefined && m.messageId !== "") return `id|${m.messageId}`;
  return `${m.atMs ?? ""}|${m.direction}|${m.text}`;
}

// ---------------------------------------------------------------------------------------------
// A draft timeline that a batch of inputs changes in place. The entry list and each position
// map are copied on their first change only; untouched entries keep their identity.

class Draft {
  readonly base: SessionTimeline;
  readonly #baseList: Entries;
  entries: ChunkDraft<TimelineEntry> | null = null;
  itemPos: Map<string, number> | null = null;
  turnPos: Map<string, number> | null = null;
  approvalPos: Map<string, number> | null = null;
  deliveries: Map<string, Receipt> | null = null;
  fields: Partial<Record<keyof SessionTimeline, unknown>> = {};
  nextKey: number;

  constructor(base: SessionTimeline) {
    this.base = base;
    this.#baseList = listOf(base);
    this.nextKey = base.nextKey;
  }

  get length(): number {
    return (this.entries ?? this.#baseList).length;
  }

  at(i: number): TimelineEntry | undefined {
    return (this.entries ?? this.#baseList).get(i);
  }

  get<K extends keyof SessionTimeline>(k: K): SessionTimeline[K] {
    return (k in this.fields ? this.fields[k] : this.base[k]) as SessionTimeline[K];
  }

  set<K extends keyof SessionTimeline>(k: K, v: SessionTimeline[K] | undefined): void {
    const has = k in this.fields || Object.prototype.hasOwnProperty.call(this.base, k);
    if (has && Object.is(this.get(k), v)) return;
    if (!has && v === undefined) return;
    this.fields[k] = v;
  }

  #own(): ChunkDraft<TimelineEntry> {
    this.entries ??= this.#baseList.edit();
    return this.entries;
  }

  key(prefix: string): string {
    const k = `${prefix}${this.nextKey}`;
    this.nextKey += 1;
    return k;
  }

  append(e: TimelineEntry): number {
    const list = this.#own();
    const at = list.length;
    list.push(e);
    return at;
  }

  replace(at: number, e: TimelineEntry): void {
    if (this.at(at) === e) return;
    this.#own().set(at, e);
  }

  pos(which: "itemPos" | "turnPos" | "approvalPos"): ReadonlyMap<string, number> {
    return this[which] ?? this.base[which];
  }

  addPos(which: "itemPos" | "turnPos" | "approvalPos", id: string, at: number): void {
    let m = this[which];
    if (m === null) {
      m = new Map(this.base[which]);
      this[which] = m;
    }
    m.set(id, at);
  }

  receipts(): ReadonlyMap<string, Receipt> {
    return this.deliveries ?? this.base.deliveries;
  }

  putReceipt(r: Receipt): void {
    this.deliveries ??= new Map(this.base.deliveries);
    this.deliveries.set(r.message_id, r);
  }

  finish(): SessionTimeline {
    const changedFields = Object.keys(this.fields).length > 0;
    const changed =
      this.entries !== null || changedFields || this.itemPos !== null || this.turnPos !== null ||
      this.approvalPos !== null || this.deliveries !== null || this.nextKey !== this.base.nextKey;
    if (!changed) return this.base;
    const out = { ...fieldsOf(this.base), ...this.fields } as Record<string, unknown>;
    for (const [k, v] of Object.entries(this.fields)) if (v === undefined) delete out[k];
    let list = this.#baseList;
    if (this.entries !== null) list = this.entries.finish();
    if (this.itemPos) out.itemPos = this.itemPos;
    if (this.turnPos) out.turnPos = this.turnPos;
    if (this.approvalPos) out.approvalPos = this.approvalPos;
    if (this.deliveries) out.deliveries = this.deliveries;
    out.nextKey = this.nextKey;
    return makeTimeline(out as unknown as TimelineFields, list);
  }
}

// ---------------------------------------------------------------------------------------------
// The event reducer.

function appendUnknown(d: Draft, method: string, raw: unknown): void {
  d.append({ kind: "unknown", key: d.key("unknown-"), method, raw });
}

function upsertTurn(d: Draft, turnId: string, status: TurnEntry["status"], at: number | undefined, p: Json): void {
  if (status !== "started") d.set("sessionState", "idle");
  const usage = status === "completed" ? p.usage : undefined;
  const error = status === "failed" ? p.error : undefined;
  const at0 = d.pos("turnPos").get(turnId);
  if (at0 === undefined) {
    const e: TurnEntry = { kind: "turn", key: d.key("turn-"), turnId, status };
    if (usage !== undefined) e.usage = usage;
    if (error !== undefined) e.error = error;
    if (at !== undefined) {
      if (status === "started") e.startedAtMs = at;
      else e.endedAtMs = at;
    }
    d.addPos("turnPos", turnId, d.append(e));
    return;
  }
  const old = d.at(at0) as TurnEntry;
  const e: TurnEntry = { ...old, status };
  if (usage !== undefined) e.usage = usage;
  if (error !== undefined) e.error = error;
  if (at !== undefined) {
    if (status === "started") e.startedAtMs = at;
    else e.endedAtMs = at;
  }
  if (
    e.status === old.status && e.usage === old.usage && e.error === old.error &&
    e.startedAtMs === old.startedAtMs && e.endedAtMs === old.endedAtMs
  ) {
    return;
  }
  d.replace(at0, e);
}

function upsertItem(
  d: Draft, itemId: string, payload: ItemPayload | undefined, streaming: boolean, turn: string | undefined,
  at: number | undefined, raw: unknown,
): void {
  const at0 = d.pos("itemPos").get(itemId);
  if (at0 === undefined) {
    if (payload === undefined) {
      appendUnknown(d, streaming ? "item_started" : "item_completed", raw);
      return;
    }
    const e: ItemEntry = { kind: "item", key: d.key("item-"), itemId, turn: turn ?? null, payload, streaming };
    if (at !== undefined) {
      e.startedAtMs = at;
      if (!streaming) e.endedAtMs = at;
    }
    d.addPos("itemPos", itemId, d.append(e));
    return;
  }
  const old = d.at(at0) as ItemEntry;
  const e: ItemEntry = { ...old, payload: payload ?? old.payload, streaming };
  if (turn !== undefined) e.turn = turn;
  if (e.startedAtMs === undefined && at !== undefined) e.startedAtMs = at;
  if (!streaming && at !== undefined) e.endedAtMs = at;
  if (
    e.payload === old.payload && e.streaming === old.streaming && e.turn === old.turn &&
    e.startedAtMs === old.startedAtMs && e.endedAtMs === old.endedAtMs
  ) {
    return;
  }
  d.replace(at0, e);
}

type DeltaKind = "text" | "output";

function readDelta(p: Json, payloadType: string): { kind: DeltaKind; text: string } | undefined {
  const raw = p.delta;
  if (typeof raw === "string") {
    if (payloadType === "command_exec" || payloadType === "tool_call") return { kind: "output", text: raw };
    return { kind: "text", text: raw };
  }
  const d = isObj(raw) ? raw : p;
  if (d.type === "output" || typeof d.output === "string") {
    const t = firstText(d.output, d.text);
    return t === undefined ? undefined : { kind: "output", text: t };
  }
  if ((d.type === undefined || d.type === "text" || d === p) && typeof d.text === "string") return { kind: "text", text: d.text };
  return undefined;
}

/** The payload after one delta, or the same payload when the delta does not apply to it. */
function applyDelta(payload: ItemPayload, delta: { kind: DeltaKind; text: string }): ItemPayload {
  if (delta.kind === "text" && (payload.type === "user_message" || payload.type === "agent_message")) {
    const content = Array.isArray(payload.content) ? payload.content : [];
    const last = content[content.length - 1];
    if (isObj(last) && last.type === "text") {
      const prev = typeof last.text === "string" ? last.text : "";
      const next = content.slice();
      next[next.length - 1] = { ...last, text: prev + delta.text };
      return { ...payload, content: next };
    }
    return { ...payload, content: [...content, { type: "text", text: delta.text }] };
  }
  if (delta.kind === "output" && (payload.type === "command_exec" || payload.type === "tool_call")) {
    const prev = typeof payload.output === "string" ? payload.output : "";
    return { ...payload, output: prev + delta.text };
  }
  return payload;
}

function applyItemDelta(d: Draft, p: Json): void {
  const id = itemIdOf(p);
  if (id === undefined) return;
  const at = d.pos("itemPos").get(id);
  if (at === undefined) return;
  const old = d.at(at) as ItemEntry;
  const delta = readDelta(p, old.payload.type);
  const payload = delta ? applyDelta(old.payload, delta) : old.payload;
  if (payload === old.payload && old.streaming) return;
  d.replace(at, { ...old, payload, streaming: true });
}

function latestWithMessageId(d: Draft, id: string): number {
  for (let i = d.length - 1; i >= 0; i -= 1) {
    const e = d.at(i);
    if (e && e.kind === "agent_message" && e.messageId === id) return i;
  }
  return -1;
}

function applyAgentMessage(d: Draft, p: Json, at: number | undefined, live: boolean): void {
  const m = messageFields(p);
  if (!m) {
    appendUnknown(d, "agent_message", p);
    return;
  }
  if (m.messageId !== undefined && latestWithMessageId(d, m.messageId) >= 0) return;
  const e: AgentMessageEntry = { kind: "agent_message", key: d.key("msg-"), ...m };
  if (at !== undefined) e.atMs = at;
  const receipt = m.messageId !== undefined ? d.receipts().get(m.messageId) : undefined;
  if (receipt) e.delivery = receipt;
  if (live) e.fresh = true;
  d.append(e);
}

function applyDelivery(d: Draft, p: Json): void {
  const r = deliveryReceipt(p);
  if (!r) return;
  d.putReceipt(r);
  const at = latestWithMessageId(d, r.message_id);
  if (at < 0) return;
  const old = d.at(at) as AgentMessageEntry;
  d.replace(at, { ...old, delivery: r });
}

const objOrNull = (v: unknown): Json | null => (isObj(v) ? v : null);
const textOrNull = (v: unknown): string | null => (typeof v === "string" ? v : null);

type SettingEvent = [keyof SessionTimeline, string, (v: unknown) => unknown];

/** Events that set one of the chat's settings from one member. */
const settingEvents: Record<string, SettingEvent> = {
  session_title: ["title", "title", textOrNull],
  session_model: ["model", "model", textOrNull],
  session_effort: ["effort", "effort", textOrNull],
  session_usage: ["usage", "usage", objOrNull],
  session_goal: ["goal", "goal", objOrNull],
  session_issue: ["issue", "issue", objOrNull],
  session_limit: ["limitWait", "wait", objOrNull],
};

function reduceEvent(d: Draft, envelope: unknown, live: boolean): void {
  const env = isObj(envelope) ? envelope : undefined;
  const p = env?.payload;
  const at = env ? num(env.at_ms) : undefined;
  if (!isObj(p) || typeof p.type !== "string") {
    appendUnknown(d, "unknown", envelope);
    return;
  }
  switch (p.type) {
    case "turn_started":
    case "turn_completed":
    case "turn_failed": {
      const id = turnIdOf(p);
      if (id === undefined) {
        appendUnknown(d, p.type, envelope);
        return;
      }
      const status = p.type === "turn_started" ? "started" : p.type === "turn_completed" ? "completed" : "failed";
      upsertTurn(d, id, status, at, p);
      if (status === "started") d.set("stopped", null);
      return;
    }
    case "item_started":
    case "item_completed": {
      const id = itemIdOf(p);
      if (id === undefined) {
        appendUnknown(d, p.type, envelope);
        return;
      }
      upsertItem(d, id, itemPayloadOf(p), p.type === "item_started", turnIdOf(p), at, envelope);
      return;
    }
    case "item_delta":
      applyItemDelta(d, p);
      return;
    case "state_changed": {
      const state = text(p.state);
      if (state === undefined) return;
      d.set("sessionState", state);
      if (state === "running") d.set("stopped", null);
      return;
    }
    case "agent_stopped":
      d.set("stopped", text(p.reason) ?? "unknown");
      return;
    case "agent_started":
      d.set("stopped", null);
      return;
    case "approval_requested": {
      const req = p.request;
      if (!isObj(req) || typeof req.id !== "string") {
        appendUnknown(d, p.type, envelope);
        return;
      }
      const request = req as ApprovalEntry["request"];
      const pos = d.pos("approvalPos").get(request.id);
      if (pos === undefined) {
        const e: ApprovalEntry = { kind: "approval", key: d.key("approval-"), request };
        if (at !== undefined) e.requestedAtMs = at;
        d.addPos("approvalPos", request.id, d.append(e));
      } else {
        d.replace(pos, { ...(d.at(pos) as ApprovalEntry), request });
      }
      return;
    }
    case "approval_resolved": {
      const id = firstText(p.approval_id, p.id);
      const pos = id === undefined ? undefined : d.pos("approvalPos").get(id);
      if (pos === undefined) return;
      const old = d.at(pos) as ApprovalEntry;
      const e: ApprovalEntry = { ...old, resolution: resolutionOf(p) };
      if (at !== undefined) e.resolvedAtMs = at;
      d.replace(pos, e);
      return;
    }
    case "session_commands":
      return;
    case "session_title":
    case "session_model":
    case "session_effort":
    case "session_usage":
    case "session_goal":
    case "session_issue":
    case "session_limit": {
      const [field, member, read] = settingEvents[p.type] as SettingEvent;
      d.set(field, read(p[member]) as never);
      return;
    }
    case "notice": {
      const e: NoticeEntry = {
        kind: "notice", key: d.key("notice-"), level: text(p.level) ?? "info", message: text(p.message) ?? "",
      };
      if (at !== undefined) e.atMs = at;
      d.append(e);
      return;
    }
    case "agent_message":
      applyAgentMessage(d, p, at, live);
      return;
    case "agent_message_delivery":
      applyDelivery(d, p);
      return;
    case "reception_changed":
      d.set("receptionPaused", p.paused === true);
      return;
    default:
      appendUnknown(d, p.type, envelope);
  }
}

function applyEvents(t: SessionTimeline, events: readonly unknown[], live: boolean): SessionTimeline {
  if (events.length === 0) return t;
  const d = new Draft(t);
  for (const ev of events) reduceEvent(d, ev, live);
  return d.finish();
}

// ---------------------------------------------------------------------------------------------
// Snapshots and older pages.

interface PlacedMessage {
  fields: MessageFields;
  atMs?: number;
  afterItems: number;
  identity: string;
}

interface ReadMessages {
  messages: PlacedMessage[];
  receipts: Receipt[];
  paused?: boolean;
}

/** The inner message of a wrapper of a snapshot's or page's message list. */
function innerMessage(w: Json): Json | undefined {
  for (const k of ["message", "payload", "event", "item"]) {
    const v = w[k];
    if (isObj(v) && typeof v.type === "string") return v;
  }
  return typeof w.type === "string" ? w : undefined;
}

function readMessages(list: unknown): ReadMessages {
  const out: ReadMessages = { messages: [], receipts: [] };
  if (!Array.isArray(list)) return out;
  for (const w of list) {
    if (!isObj(w)) continue;
    const m = innerMessage(w);
    if (!m) continue;
    if (m.type === "agent_message_delivery") {
      const r = deliveryReceipt(m);
      if (r) out.receipts.push(r);
    } else if (m.type === "reception_changed") {
      out.paused = m.paused === true;
    } else if (m.type === "agent_message") {
      const fields = messageFields(m);
      if (!fields) continue;
      const atMs = num(w.at_ms) ?? num(m.at_ms);
      const after = num(w.after_items);
      const placed: PlacedMessage = {
        fields, afterItems: after === undefined ? Infinity : after,
        identity: messageIdentity({ ...fields, atMs }),
      };
      if (atMs !== undefined) placed.atMs = atMs;
      out.messages.push(placed);
    }
  }
  return out;
}

interface SnapItem {
  itemId: string;
  payload: ItemPayload;
  streaming: boolean;
  startedAtMs?: number;
  endedAtMs?: number;
}

function readItem(v: unknown): SnapItem | undefined {
  if (!isObj(v)) return undefined;
  const itemId = text(v.item_id);
  const payload = isObj(v.payload) ? readItemPayload(v.payload) : undefined;
  if (itemId === undefined || payload === undefined) return undefined;
  const it: SnapItem = { itemId, payload, streaming: v.streaming === true };
  const s = num(v.started_at_ms) ?? num(v.start_ms);
  const e = num(v.ended_at_ms) ?? num(v.completed_at_ms) ?? num(v.end_ms);
  if (s !== undefined) it.startedAtMs = s;
  if (e !== undefined) it.endedAtMs = e;
  return it;
}

function newMessageEntry(key: string, m: PlacedMessage, receipts: ReadonlyMap<string, Receipt>): AgentMessageEntry {
  const e: AgentMessageEntry = { kind: "agent_message", key, ...m.fields };
  if (m.atMs !== undefined) e.atMs = m.atMs;
  const r = m.fields.messageId !== undefined ? receipts.get(m.fields.messageId) : undefined;
  if (r) e.delivery = r;
  return e;
}

function rebuildPositions(entries: readonly TimelineEntry[]): {
  itemPos: Map<string, number>; turnPos: Map<string, number>; approvalPos: Map<string, number>;
} {
  const itemPos = new Map<string, number>();
  const turnPos = new Map<string, number>();
  const approvalPos = new Map<string, number>();
  entries.forEach((e, i) => {
    if (e.kind === "item") itemPos.set(e.itemId, i);
    else if (e.kind === "turn") turnPos.set(e.turnId, i);
    else if (e.kind === "approval") approvalPos.set(e.request.id, i);
  });
  return { itemPos, turnPos, approvalPos };
}

/** Keeps the old list when the new one holds the very same entries. */
function settle(old: Entries, next: TimelineEntry[]): Entries {
  if (old.length === next.length && next.every((e, i) => e === old.get(i))) return old;
  return ChunkList.from(next, old);
}

function mergeSnapshot(t: SessionTimeline, session: unknown): SessionTimeline {
  const snap = isObj(session) ? session : {};
  const read = readMessages(snap.messages);
  const receipts = new Map(t.deliveries);
  for (const r of read.receipts) receipts.set(r.message_id, r);
  const itemsBeforeRaw = num(snap.items_before);
  const itemsBefore = itemsBeforeRaw !== undefined && itemsBeforeRaw > 0 ? Math.floor(itemsBeforeRaw) : 0;

  const oldMessages = new Map<string, AgentMessageEntry>();
  for (const e of t.entries) if (e.kind === "agent_message") oldMessages.set(messageIdentity(e), e);

  let nextKey = t.nextKey;
  const snapKey = () => `snap-${nextKey++}`;
  const out: TimelineEntry[] = [];
  const takeMessage = (m: PlacedMessage) => {
    const old = oldMessages.get(m.identity);
    if (!old) {
      out.push(newMessageEntry(snapKey(), m, receipts));
      return;
    }
    const delivery = (old.messageId !== undefined ? receipts.get(old.messageId) : undefined) ?? old.delivery;
    if (!old.fresh && delivery === old.delivery) {
      out.push(old);
      return;
    }
    const e: AgentMessageEntry = { ...old };
    delete e.fresh;
    if (delivery) e.delivery = delivery;
    out.push(e);
  };
  let pending = read.messages;
  const placeUpTo = (n: number) => {
    if (pending.length === 0) return;
    const rest: PlacedMessage[] = [];
    for (const m of pending) {
      if (m.afterItems <= n) takeMessage(m);
      else rest.push(m);
    }
    pending = rest;
  };

  const items = Array.isArray(snap.items) ? snap.items : [];
  let n = itemsBefore;
  let firstSnapItemId: string | undefined;
  const snapItemIds = new Set<string>();
  for (const raw of items) {
    placeUpTo(n);
    n += 1;
    const it = readItem(raw);
    if (!it || snapItemIds.has(it.itemId)) continue;
    snapItemIds.add(it.itemId);
    firstSnapItemId ??= it.itemId;
    const pos = t.itemPos.get(it.itemId);
    const old = pos === undefined ? undefined : (t.entries[pos] as ItemEntry);
    if (!old) {
      // A snapshot names no turn of a new item: its turn entries are gone after a reconnect.
      const e: ItemEntry = { kind: "item", key: snapKey(), itemId: it.itemId, turn: null, payload: it.payload, streaming: it.streaming };
      if (it.startedAtMs !== undefined) e.startedAtMs = it.startedAtMs;
      if (it.endedAtMs !== undefined) e.endedAtMs = it.endedAtMs;
      out.push(e);
      continue;
    }
    const startedAtMs = it.startedAtMs ?? old.startedAtMs;
    const endedAtMs = it.endedAtMs ?? old.endedAtMs;
    if (
      sameJson(old.payload, it.payload) && old.streaming === it.streaming &&
      old.startedAtMs === startedAtMs && old.endedAtMs === endedAtMs
    ) {
      out.push(old);
      continue;
    }
    const e: ItemEntry = { ...old, payload: it.payload, streaming: it.streaming };
    if (startedAtMs !== undefined) e.startedAtMs = startedAtMs;
    if (endedAtMs !== undefined) e.endedAtMs = endedAtMs;
    out.push(e);
  }
  placeUpTo(Infinity);

  // Older entries the page already paged in stay in front of the snapshot's tail.
  let kept: TimelineEntry[] = [];
  if (itemsBefore > 0 && t.itemsBefore < itemsBefore && firstSnapItemId !== undefined) {
    let p = t.itemPos.get(firstSnapItemId);
    if (p !== undefined) {
      const snapMessages = new Set(read.messages.map((m) => m.identity));
      while (p > 0) {
        const prev = t.entries[p - 1];
        if (!prev || prev.kind !== "agent_message" || !snapMessages.has(messageIdentity(prev))) break;
        p -= 1;
      }
      kept = t.entries
        .slice(0, p)
        .filter((e) => (e.kind === "item" && !snapItemIds.has(e.itemId)) || (e.kind === "agent_message" && !snapMessages.has(messageIdentity(e))));
    }
  }

  const pendingApprovals = Array.isArray(snap.pending) ? snap.pending : [];
  const seenApprovals = new Set<string>();
  for (const req of pendingApprovals) {
    if (!isObj(req) || typeof req.id !== "string" || seenApprovals.has(req.id)) continue;
    seenApprovals.add(req.id);
    const request = req as ApprovalEntry["request"];
    const pos = t.approvalPos.get(request.id);
    const old = pos === undefined ? undefined : (t.entries[pos] as ApprovalEntry);
    if (!old) {
      out.push({ kind: "approval", key: snapKey(), request });
    } else if (old.resolution === undefined && sameJson(old.request, request)) {
      out.push(old);
    } else {
      const e: ApprovalEntry = { ...old, request };
      delete e.resolution;
      delete e.resolvedAtMs;
      out.push(e);
    }
  }

  const entries = settle(listOf(t), kept.length > 0 ? [...kept, ...out] : out);
  const pos = rebuildPositions(entries.toArray());
  const next: Record<string, unknown> = {
    ...fieldsOf(t),
    itemPos: pos.itemPos,
    turnPos: new Map<string, number>(),
    approvalPos: pos.approvalPos,
    deliveries: receipts,
    itemsBefore: kept.length > 0 ? t.itemsBefore : itemsBefore,
    pagedEntries: kept.length,
    nextKey,
  };
  const meta = snap.meta;
  if (isObj(meta)) {
    if ("state" in meta) next.sessionState = textOrNull(meta.state);
    if ("title" in meta) next.title = textOrNull(meta.title);
    if ("model" in meta) next.model = textOrNull(meta.model);
    if ("usage" in meta) next.usage = objOrNull(meta.usage);
    next.effort = textOrNull(meta.effort);
    next.goal = objOrNull(meta.goal);
    next.limitWait = objOrNull(meta.limit_wait);
    next.issue = objOrNull(meta.issue);
    next.stopped = textOrNull(meta.stopped_reason);
  }
  if (read.paused !== undefined) next.receptionPaused = read.paused;
  return makeTimeline(next as unknown as TimelineFields, entries);
}

function prependOlder(t: SessionTimeline, page: OlderPage): SessionTimeline {
  if (!isObj(page)) return t;
  const before = num(page.before);
  const start = num(page.start);
  if (before === undefined || start === undefined || before !== t.itemsBefore || !(start < before) || start < 0) return t;
  const read = readMessages(page.messages);
  const receipts = new Map<string, Receipt>();
  for (const r of read.receipts) receipts.set(r.message_id, r);
  for (const [k, r] of t.deliveries) receipts.set(k, r);
  const known = new Set<string>();
  for (const e of t.entries) if (e.kind === "agent_message") known.add(messageIdentity(e));

  let nextKey = t.nextKey;
  const front: TimelineEntry[] = [];
  let pending = read.messages;
  const placeUpTo = (n: number) => {
    if (pending.length === 0) return;
    const rest: PlacedMessage[] = [];
    for (const m of pending) {
      if (m.afterItems > n) rest.push(m);
      else if (!known.has(m.identity)) {
        known.add(m.identity);
        front.push(newMessageEntry(`snap-${nextKey++}`, m, receipts));
      }
    }
    pending = rest;
  };
  const items = Array.isArray(page.items) ? page.items : [];
  const added = new Set<string>();
  let n = Math.floor(start);
  for (const raw of items) {
    placeUpTo(n);
    n += 1;
    const it = readItem(raw);
    if (!it || t.itemPos.has(it.itemId) || added.has(it.itemId)) continue;
    added.add(it.itemId);
    const e: ItemEntry = { kind: "item", key: `snap-${nextKey++}`, itemId: it.itemId, turn: null, payload: it.payload, streaming: it.streaming };
    if (it.startedAtMs !== undefined) e.startedAtMs = it.startedAtMs;
    if (it.endedAtMs !== undefined) e.endedAtMs = it.endedAtMs;
    front.push(e);
  }
  placeUpTo(Infinity);

  const entries = ChunkList.from(front.concat(t.entries), listOf(t), 0);
  const shift = (m: ReadonlyMap<string, number>) => {
    const out = new Map<string, number>();
    for (const [k, v] of m) out.set(k, v + front.length);
    return out;
  };
  const itemPos = shift(t.itemPos);
  front.forEach((e, i) => {
    if (e.kind === "item") itemPos.set(e.itemId, i);
  });
  return makeTimeline({
    ...(fieldsOf(t) as unknown as TimelineFields),
    itemPos,
    turnPos: shift(t.turnPos),
    approvalPos: shift(t.approvalPos),
    deliveries: receipts,
    itemsBefore: Math.floor(start),
    pagedEntries: t.pagedEntries + front.length,
    nextKey,
  }, entries);
}

// ---------------------------------------------------------------------------------------------
// A kept copy that comes after live data.

/** What matches one entry across a kept copy and the live timeline. */
function entryIdentity(e: TimelineEntry): string {
  switch (e.kind) {
    case "item":
      return `item|${e.itemId}`;
    case "turn":
      return `turn|${e.turnId}`;
    case "approval":
      return `approval|${e.request.id}`;
    case "agent_message":
      return `msg|${messageIdentity(e)}`;
    case "notice":
      return `notice|${e.atMs ?? ""}|${e.level}|${e.message}`;
    case "unknown":
      return `unknown|${e.method}|${JSON.stringify(e.raw) ?? ""}`;
  }
}

/** A kept entry the live timeline lacks is still true only when settled: a pending approval, a
 * streaming item or a running turn is the gateway's to say now. */
function settledEntry(e: TimelineEntry): boolean {
  if (e.kind === "approval") return e.resolution !== undefined;
  if (e.kind === "item") return !e.streaming;
  if (e.kind === "turn") return e.status !== "started";
  return true;
}

/** A live item with what the kept copy knew of it and a snapshot does not carry: its turn and times. */
function filledItem(live: ItemEntry, kept: ItemEntry): ItemEntry {
  const turn = live.turn ?? kept.turn;
  const startedAtMs = live.startedAtMs ?? kept.startedAtMs;
  const endedAtMs = live.endedAtMs ?? (live.streaming ? undefined : kept.endedAtMs);
  if (turn === live.turn && startedAtMs === live.startedAtMs && endedAtMs === live.endedAtMs) return live;
  const e: ItemEntry = { ...live, turn };
  if (startedAtMs !== undefined) e.startedAtMs = startedAtMs;
  if (endedAtMs !== undefined) e.endedAtMs = endedAtMs;
  return e;
}

/**
 * The live timeline joined with a kept copy that came after it: every live entry stays as it
 * is, and each settled kept entry the live one lacks (a snapshot carries no turns nor answered
 * approvals) goes back right after the entry it followed in the copy, or before the first one
 * both hold. A copy that shares no entry with the live timeline cannot be placed and is left out.
 */
function joinKept(t: SessionTimeline, kept: SessionTimeline): SessionTimeline {
  const live = t.entries;
  const liveAt = new Map<string, number>();
  live.forEach((e, i) => liveAt.set(entryIdentity(e), i));
  // Kept-only entries by the live index they go before.
  const inserts = new Map<number, TimelineEntry[]>();
  const filled = new Map<number, TimelineEntry>();
  let lead: TimelineEntry[] = [];
  let after: number | null = null;
  const put = (slot: number, e: TimelineEntry) => {
    const list = inserts.get(slot);
    if (list) list.push(e);
    else inserts.set(slot, [e]);
  };
  for (const e of kept.entries) {
    const i = liveAt.get(entryIdentity(e));
    if (i === undefined) {
      if (!settledEntry(e)) continue;
      if (after === null) lead.push(e);
      else put(after, e);
      continue;
    }
    if (after === null) for (const l of lead) put(i, l);
    lead = [];
    after = i + 1;
    const own = live[i] as TimelineEntry;
    if (own.kind === "item" && e.kind === "item") {
      const f = filledItem(own, e);
      if (f !== own) filled.set(i, f);
    }
  }
  if (after === null || (inserts.size === 0 && filled.size === 0)) return t;

  const keys = new Set(live.map((e) => e.key));
  let nextKey = t.nextKey;
  const paged = t.itemsBefore > 0 || t.pagedEntries > 0;
  let pagedAdded = 0;
  let pagedItems = 0;
  const out: TimelineEntry[] = [];
  for (let s = 0; s <= live.length; s += 1) {
    for (const e of inserts.get(s) ?? []) {
      const own = keys.has(e.key) ? { ...e, key: `kept-${nextKey++}` } : e;
      keys.add(own.key);
      out.push(own);
      // In front of the gateway's tail, the copy's entries count as paged in.
      if (paged && s <= t.pagedEntries) {
        pagedAdded += 1;
        if (e.kind === "item") pagedItems += 1;
      }
    }
    if (s < live.length) out.push(filled.get(s) ?? (live[s] as TimelineEntry));
  }
  const entries = settle(listOf(t), out);
  const pos = rebuildPositions(entries.toArray());
  return makeTimeline({
    ...(fieldsOf(t) as unknown as TimelineFields),
    ...pos,
    itemsBefore: Math.max(0, t.itemsBefore - pagedItems),
    pagedEntries: t.pagedEntries + pagedAdded,
    nextKey,
  }, entries);
}

// ---------------------------------------------------------------------------------------------
// The public operations.

export function applyTimeline(t: SessionTimeline, action: TimelineAction): SessionTimeline {
  switch (action.type) {
    case "snapshot":
      return mergeSnapshot(t, action.session);
    case "replay":
      return applyEvents(t, Array.isArray(action.events) ? action.events : [], false);
    case "event":
      return applyEvents(t, [action.event], true);
    case "hydrate":
      return action.state;
    case "join":
      return joinKept(t, action.kept);
    case "older":
      return prependOlder(t, action.page);
    default:
      return t;
  }
}

export function applySync(w: TimelineSync, action: TimelineAction): TimelineSync {
  const timeline = applyTimeline(w.timeline, action);
  const seq = typeof action.seq === "number" && Number.isFinite(action.seq) ? action.seq : w.seq;
  if (timeline === w.timeline && seq === w.seq) return w;
  return { timeline, seq };
}

export function hasStreamingItem(t: SessionTimeline): boolean {
  for (const e of t.entries) if (e.kind === "item" && e.streaming) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// The cached form.

interface PersistedTimeline {
  entries: TimelineEntry[];
  sessionState: string | null;
  title: string | null;
  model: string | null;
  usage: Json | null;
  nextKey: number;
  effort?: string | null;
  goal?: Json | null;
  itemsBefore?: number;
}

export function persistTimeline(t: SessionTimeline): PersistedTimeline {
  const paged = t.entries.slice(0, t.pagedEntries);
  const entries = t.entries.slice(t.pagedEntries).map((e) => {
    if (e.kind !== "agent_message" || e.fresh === undefined) return e;
    const copy = { ...e };
    delete copy.fresh;
    return copy;
  });
  const out: PersistedTimeline = {
    entries,
    sessionState: t.sessionState,
    title: t.title,
    model: t.model,
    usage: t.usage,
    nextKey: t.nextKey,
  };
  if (t.effort !== undefined) out.effort = t.effort;
  if (t.goal !== undefined) out.goal = t.goal;
  const before = t.itemsBefore + paged.filter((e) => e.kind === "item").length;
  if (before > 0) out.itemsBefore = before;
  return out;
}

function validEntry(e: unknown): e is TimelineEntry {
  if (!isObj(e) || typeof e.key !== "string") return false;
  switch (e.kind) {
    case "item":
      return typeof e.itemId === "string" && isObj(e.payload) && typeof e.payload.type === "string";
    case "turn":
      return typeof e.turnId === "string";
    case "approval":
      return isObj(e.request) && typeof e.request.id === "string";
    case "agent_message":
      return isObj(e.from) && isObj(e.to) && typeof e.text === "string";
    case "notice":
    case "unknown":
      return true;
    default:
      return false;
  }
}

/** Restores a timeline from its cached form; anything unreadable takes its default. */
export function restoreTimeline(stored: unknown): SessionTimeline {
  const s = isObj(stored) ? stored : {};
  const entries: TimelineEntry[] = [];
  const keys = new Set<string>();
  for (const e of Array.isArray(s.entries) ? s.entries : []) {
    if (!validEntry(e) || keys.has(e.key)) continue;
    keys.add(e.key);
    const copy = { ...e } as TimelineEntry;
    if (copy.kind === "item") {
      copy.streaming = copy.streaming === true;
      // A kept copy was written by an earlier build that did not check items: check it here.
      const payload = readItemPayload(copy.payload);
      if (!payload) continue;
      copy.payload = payload;
    }
    if (copy.kind === "agent_message") delete copy.fresh;
    entries.push(copy);
  }
  const pos = rebuildPositions(entries);
  const storedKey = num(s.nextKey) ?? 0;
  // A key made later must not repeat a kept one, whatever counter the record holds.
  let highestSuffix = -1;
  for (const e of entries) {
    const m = /-(\d+)$/.exec(e.key);
    if (m?.[1] && m[1].length <= 12) highestSuffix = Math.max(highestSuffix, Number(m[1]));
  }
  const before = num(s.itemsBefore);
  const t: Record<string, unknown> = {
    ...fieldsOf(emptyTimeline()),
    itemPos: pos.itemPos,
    turnPos: pos.turnPos,
    approvalPos: pos.approvalPos,
    sessionState: textOrNull(s.sessionState),
    title: textOrNull(s.title),
    model: textOrNull(s.model),
    usage: objOrNull(s.usage),
    itemsBefore: before !== undefined && before > 0 ? Math.floor(before) : 0,
    nextKey: Math.max(Math.floor(storedKey), entries.length, highestSuffix + 1),
  };
  if ("effort" in s) t.effort = textOrNull(s.effort);
  if ("goal" in s) t.goal = isObj(s.goal) && typeof s.goal.objective === "string" ? s.goal : null;
  return makeTimeline(t as unknown as TimelineFields, ChunkList.from(entries));
}
