import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { sessionCalls } from "../gateway/api/sessions";
import type { Json } from "./model/json";
import { applyTimeline, emptyTimeline, persistTimeline, type SessionTimeline } from "./model/timeline";
import {
  SessionTranscriptSync, memoryKey, olderRetryMs, saveIdleMs, storedWaitMs, type GatewayNotification, type MemoryRecord, type StoredRecord,
  type TranscriptDeps,
} from "./transcriptSync";

const host = "local";
const session = "s1";
const sub = "sub-1";

interface Call {
  method: string;
  params: Json;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

function harness(opts: { connected?: boolean; memory?: MemoryRecord; stored?: StoredRecord | null; history?: unknown } = {}) {
  const calls: Call[] = [];
  const listeners = new Set<(n: GatewayNotification) => void>();
  const connectedCbs = new Set<(h: string) => void>();
  const memory = new Map<string, MemoryRecord>();
  if (opts.memory) memory.set(memoryKey(host, session), opts.memory);
  const saves: Array<{ timeline: object; lastSeq: number }> = [];
  const notified: string[] = [];
  const viewed: number[] = [];
  let storedResolve: ((r: StoredRecord | null) => void) | null = null;
  let connected = opts.connected ?? true;
  const call = (method: string, params: Json) =>
    new Promise<unknown>((resolve, reject) => calls.push({ method, params, resolve, reject }));
  const deps: TranscriptDeps = {
    sessions: sessionCalls((_h, method, params) => call(method, params as Json)),
    attach: (_h, params) => call("session.attach", params),
    subscribe: (cb) => {
      listeners.add(cb);
      return () => listeners.delete(cb);
    },
    isConnected: () => connected,
    onConnected: (cb) => {
      connectedCbs.add(cb);
      return () => connectedCbs.delete(cb);
    },
    memory: { get: (k) => memory.get(k), set: (k, r) => memory.set(k, r) },
    stored: {
      read: () =>
        opts.stored === undefined
          ? new Promise((resolve) => {
              storedResolve = resolve;
            })
          : Promise.resolve(opts.stored),
      save: async (_h, _s, timeline, _m, lastSeq) => {
        saves.push({ timeline, lastSeq });
      },
    },
    historyRead: vi.fn(async () => {
      if (opts.history instanceof Error) throw opts.history;
      return opts.history ?? null;
    }),
    notify: (_h, _s, method) => notified.push(method),
    markViewed: (_h, _s, seq) => viewed.push(seq),
    fillMeta: (_h, m) => m,
    onIconsChanged: () => () => {},
    onPageHide: () => () => {},
    uuid: () => sub,
    now: () => Date.now(),
  };
  const sync = new SessionTranscriptSync(host, session, true, deps);
  const send = (method: string, params: Json, subscription = sub, h = host) => {
    for (const cb of [...listeners]) cb({ host_id: h, method, params: { subscription_id: subscription, ...params } });
  };
  return {
    sync, deps, calls, saves, notified, viewed, memory, send,
    of: (method: string) => calls.filter((c) => c.method === method),
    answerStored: (r: StoredRecord | null) => storedResolve?.(r),
    connect: () => {
      connected = true;
      for (const cb of [...connectedCbs]) cb(host);
    },
  };
}

const event = (seq: number, payload: Json) => ({ seq, at_ms: seq, payload });
const itemStarted = (id: string) => ({ type: "item_started", item_id: id, payload: { type: "agent_message", content: [] } });
const flushMicrotasks = async () => {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
};

function timelineWith(streaming: boolean): SessionTimeline {
  return applyTimeline(emptyTimeline(), {
    type: "replay",
    events: [{ seq: 1, payload: { type: streaming ? "item_started" : "item_completed", item_id: "a", payload: { type: "plan" } } }],
  });
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("attach", () => {
  it.each([
    { name: "a cached timeline without streaming resumes after its seq", streaming: false, since: 500 },
    { name: "a streaming item asks for a full snapshot", streaming: true, since: undefined },
  ])("$name", ({ streaming, since }) => {
    const h = harness({ memory: { timeline: timelineWith(streaming), meta: null, lastSeq: 500, savedAtMs: 1 } });
    const [attach] = h.of("session.attach");
    expect(attach?.params).toMatchObject({ subscription_id: sub, session_id: session, level: "full", tail_items: 300 });
    expect(attach?.params.since_seq).toBe(since);
    expect(h.sync.view.restoredFromMemory).toBe(true);
  });

  it("a chat without a copy in memory attaches once its stored copy is read, after that copy's seq", async () => {
    const timeline = persistTimeline(timelineWith(false));
    const h = harness({ stored: { timeline, meta: null, lastSeq: 42, savedAtMs: 5 } });
    expect(h.of("session.attach")).toHaveLength(0);
    await flushMicrotasks();
    expect(h.of("session.attach").map((c) => c.params.since_seq)).toEqual([42]);
  });

  it("a stored copy that does not come in time leaves the attach to a full snapshot", async () => {
    const h = harness();
    vi.advanceTimersByTime(storedWaitMs - 1);
    expect(h.of("session.attach")).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(h.of("session.attach").map((c) => c.params.since_seq)).toEqual([undefined]);
    h.answerStored(null);
    await flushMicrotasks();
    expect(h.of("session.attach")).toHaveLength(1);
  });

  it("a failed attach shows its error and is sent again when the host connects", async () => {
    const h = harness({ stored: null });
    await flushMicrotasks();
    h.of("session.attach")[0]?.reject({ message: "no route" });
    await flushMicrotasks();
    expect(h.sync.view).toMatchObject({ attach: "failed", connectError: "no route" });
    h.connect();
    expect(h.of("session.attach")).toHaveLength(2);
    expect(h.sync.view.attach).toBe("inflight");
  });

  it.each([
    { name: "a connected chat attaches again after its seq and reads its record", connected: true, attaches: 2, reads: 2 },
    { name: "an offline chat waits for its host", connected: false, attaches: 0, reads: 0 },
  ])("dropped events: $name", async ({ connected, attaches, reads }) => {
    const h = harness({ connected, memory: { timeline: timelineWith(false), meta: null, lastSeq: 500, savedAtMs: 1 } });
    h.of("session.attach")[0]?.resolve({});
    await flushMicrotasks();
    h.send("gateway.events_dropped", { events: 2 }, sub, "");
    expect(h.of("session.attach")).toHaveLength(attaches);
    expect(h.of("session.attach")[1]?.params.since_seq).toBe(connected ? 500 : undefined);
    expect(h.of("session.get")).toHaveLength(reads);
  });

  it("an offline host attaches, reads the record and the capabilities when it connects", () => {
    const h = harness({ connected: false, stored: null });
    expect(h.calls).toHaveLength(0);
    expect(h.sync.view.attach).toBe("failed");
    h.connect();
    expect(h.calls.map((c) => c.method).sort()).toEqual(["capabilities.get", "session.attach", "session.get"]);
  });
});

describe("notifications", () => {
  it("a snapshot discards the buffered events it covers", () => {
    const h = harness({ stored: null });
    for (const seq of [38, 39, 40, 41, 42]) h.send("event", { event: event(seq, { type: "notice", message: `n${seq}` }), seq });
    h.send("snapshot", { event_seq: 40, session: { items: [] } });
    const messages = h.sync.view.timeline.entries.map((e) => (e.kind === "notice" ? e.message : e.kind));
    expect(messages).toEqual(["n41", "n42"]);
    expect(h.sync.view.seq).toBe(42);
    vi.advanceTimersByTime(100);
    expect(h.sync.view.timeline.entries).toHaveLength(2);
  });

  it("live events land in one batch after 33 ms; capabilities follow a model change", () => {
    const h = harness({ stored: null });
    h.send("event", { event: event(1, itemStarted("a")), seq: 1 });
    h.send("event", { event: event(2, { type: "item_delta", item_id: "a", delta: { text: "hi" } }), seq: 2 });
    h.send("event", { event: event(3, { type: "session_model", model: "m2" }), seq: 3 });
    expect(h.sync.view.timeline.entries).toHaveLength(0);
    const before = h.of("capabilities.get").length;
    vi.advanceTimersByTime(33);
    expect(h.sync.view.timeline.entries[0]).toMatchObject({ payload: { content: [{ text: "hi" }] } });
    expect(h.sync.view.timeline.model).toBe("m2");
    expect(h.sync.view.seq).toBe(3);
    expect(h.of("capabilities.get")).toHaveLength(before + 1);
    expect(h.notified).toEqual(["event", "event", "event"]);
  });

  it("a batch of live events changes the view once, when it is applied", () => {
    const h = harness({ stored: null });
    h.send("detached", { reason: "transport" });
    const shown: Array<{ entries: number; detached: string | null; live: number | null }> = [];
    h.sync.subscribe(() => {
      const v = h.sync.view;
      shown.push({ entries: v.timeline.entries.length, detached: v.detachedReason, live: v.lastLiveMs });
    });
    const start = Date.now();
    for (let seq = 1; seq <= 3; seq += 1) h.send("event", { event: event(seq, { type: "notice", message: `n${seq}` }), seq });
    expect(shown).toEqual([]);
    vi.advanceTimersByTime(33);
    expect(shown.at(-1)).toEqual({ entries: 3, detached: null, live: start });
  });

  it.each([
    { name: "another subscription", sub: "other", h: host },
    { name: "another host", sub, h: "p2p:x" },
  ])("notifications of $name are ignored", ({ sub: s, h: hh }) => {
    const h = harness({ stored: null });
    h.send("replay", { events: [event(1, { type: "notice", message: "x" })], high_water_seq: 1 }, s, hh);
    h.send("replay", { events: "nope", high_water_seq: 1 });
    h.send("snapshot", { session: {} });
    expect(h.sync.view.timeline.entries).toHaveLength(0);
    expect(h.notified).toEqual([]);
  });

  it.each([
    { reason: "session_gone", terminal: true },
    { reason: "transport", terminal: false },
    { reason: 7, terminal: false, shown: "unknown" },
  ])("detached with $reason", ({ reason, terminal, shown }) => {
    const h = harness({ stored: null });
    h.send("detached", { reason });
    expect(h.sync.view).toMatchObject({ detachedReason: shown ?? reason, terminal });
    h.send("replay", { events: [], high_water_seq: 3 });
    expect(h.sync.view.detachedReason).toBeNull();
  });
});

describe("caches", () => {
  const stored = (lastSeq: number): StoredRecord => ({
    timeline: persistTimeline(applyTimeline(emptyTimeline(), { type: "replay", events: [event(1, { type: "notice", message: "stored" })] })),
    meta: { title: "Stored" },
    lastSeq,
    savedAtMs: 5,
  });
  const history = (lastSeq: number) => ({ events: [event(lastSeq, { type: "notice", message: "history" })], last_seq: lastSeq, meta: null, synced_at_ms: 9 });
  const shown = (t: SessionTimeline) => t.entries.map((e) => (e.kind === "notice" ? e.message : e.kind));

  it.each([
    { name: "offline, history newer than the stored copy", connected: false, hist: 20, want: ["history"], read: true },
    { name: "offline, history older than the stored copy", connected: false, hist: 3, want: ["stored"], read: true },
    { name: "online: the history is not read", connected: true, hist: 20, want: ["stored"], read: false },
  ])("$name", async ({ connected, hist, want, read }) => {
    const h = harness({ connected, stored: stored(10), history: history(hist) });
    await flushMicrotasks();
    expect(shown(h.sync.view.timeline)).toEqual(want);
    expect(vi.mocked(h.deps.historyRead).mock.calls.length > 0).toBe(read);
    expect(h.sync.view.cachedAtMs).toBe(want[0] === "history" ? 9 : 5);
  });

  const damage = "Part of this chat's local history is damaged: 3 bytes (bad), so the events stored there are missing.";
  it.each([
    { name: "damage in the history that is shown", stored: null, hist: { ...history(20), damage }, want: ["history"], notice: damage },
    { name: "an undamaged history", stored: null, hist: history(20), want: ["history"], notice: null },
    { name: "damage in a history older than the stored copy", stored: stored(10), hist: { ...history(3), damage }, want: ["stored"], notice: null },
    { name: "damage that took every event, nothing else kept", stored: null, hist: { ...history(0), events: [], damage }, want: [], notice: damage },
    { name: "a failed read falls back to the stored copy", stored: stored(10), hist: new Error("history_read: line exceeds 16 MiB"), want: ["stored"], notice: null },
  ])("offline: $name", async ({ stored: record, hist, want, notice }) => {
    const h = harness({ connected: false, stored: record, history: hist });
    await flushMicrotasks();
    expect(shown(h.sync.view.timeline)).toEqual(want);
    expect(h.sync.view.historyDamage).toBe(notice);
  });

  it("the damage is not said over a newer copy in memory, and a snapshot takes it away", async () => {
    const memory = { timeline: timelineWith(false), meta: null, lastSeq: 30, savedAtMs: 1 };
    const kept = harness({ connected: false, memory, history: { ...history(20), damage } });
    await flushMicrotasks();
    expect(kept.sync.view.historyDamage).toBeNull();

    const h = harness({ connected: false, stored: null, history: { ...history(20), damage } });
    await flushMicrotasks();
    expect(h.sync.view.historyDamage).toBe(damage);
    // Events after the damaged copy leave it shown: what it lost is still missing.
    h.send("replay", { events: [event(21, { type: "notice", message: "live" })], high_water_seq: 21 });
    expect(h.sync.view.historyDamage).toBe(damage);
    h.send("snapshot", { event_seq: 40, session: { items: [] } });
    expect(h.sync.view.historyDamage).toBeNull();
  });

  it("live data that arrives before the stored copy wins", async () => {
    const h = harness();
    h.send("replay", { events: [event(30, { type: "notice", message: "live" })], high_water_seq: 30 });
    h.answerStored(stored(10));
    await flushMicrotasks();
    expect(shown(h.sync.view.timeline)).toEqual(["live"]);
  });

  it("a stored copy slower than the gateway's snapshot still gives back its turns and answered approvals, in order", async () => {
    const said = (id: string, turn: string) => ({ type: "item_completed", item_id: id, turn_id: turn, payload: { type: "agent_message", content: [{ type: "text", text: id }] } });
    const request = { id: "ap1", kind: "command", command: "sleep 1" };
    const kept = applyTimeline(emptyTimeline(), {
      type: "replay",
      events: [
        event(1, { type: "turn_started", turn_id: "t1" }),
        event(2, said("prompt-1", "t1")),
        event(3, said("answer-1", "t1")),
        event(4, { type: "turn_failed", turn_id: "t1", error: { message: "on purpose" } }),
        event(5, { type: "turn_started", turn_id: "t2" }),
        event(6, said("prompt-2", "t2")),
        event(7, { type: "approval_requested", request }),
        event(8, { type: "approval_resolved", approval_id: "ap1", decision: "allow_once" }),
        event(9, said("answer-2", "t2")),
        event(10, { type: "turn_completed", turn_id: "t2" }),
      ],
    });
    const h = harness();
    vi.advanceTimersByTime(storedWaitMs);
    expect(h.of("session.attach").map((c) => c.params.since_seq)).toEqual([undefined]);
    // The snapshot carries the items only, without their turns.
    const items = ["prompt-1", "answer-1", "prompt-2", "answer-2"].map((id, i) => ({
      item_id: id, payload: { type: "agent_message", content: [{ type: "text", text: id }] }, started_at_ms: i, ended_at_ms: i,
    }));
    h.send("snapshot", { event_seq: 10, session: { items } });
    h.answerStored({ timeline: persistTimeline(kept), meta: null, lastSeq: 10, savedAtMs: 5 });
    await flushMicrotasks();
    const rows = (t: SessionTimeline) =>
      t.entries.map((e) => {
        if (e.kind === "turn") return `turn ${e.turnId} ${e.status}`;
        if (e.kind === "item") return `item ${e.itemId} of ${e.turn}`;
        if (e.kind === "approval") return `approval ${e.request.id} ${e.resolution ?? "pending"}`;
        return e.kind;
      });
    expect(rows(h.sync.view.timeline)).toEqual(rows(kept));
    expect(new Set(h.sync.view.timeline.entries.map((e) => e.key)).size).toBe(kept.entries.length);
    expect(h.sync.view.seq).toBe(10);

    // Later events land after the joined rows and update the kept ones in place.
    h.send("replay", { events: [event(11, { type: "turn_started", turn_id: "t3" }), event(12, said("prompt-3", "t3"))], high_water_seq: 12 });
    expect(rows(h.sync.view.timeline)).toEqual([...rows(kept), "turn t3 started", "item prompt-3 of t3"]);
    // The joined copy is what is kept for the next reload.
    vi.advanceTimersByTime(saveIdleMs);
    expect(h.saves.at(-1)?.lastSeq).toBe(12);
    const saved = (h.saves.at(-1)?.timeline ?? {}) as { entries?: Array<{ kind: string; status?: string; resolution?: string }> };
    expect(saved.entries?.filter((e) => e.kind !== "item").map((e) => `${e.kind} ${e.status ?? e.resolution}`)).toEqual([
      "turn failed", "turn completed", "approval allow_once", "turn started",
    ]);
  });

  it("nothing is written for a chat that saw no live data; live data is written once idle", async () => {
    const quiet = harness({ stored: stored(10) });
    await flushMicrotasks();
    quiet.sync.close();
    vi.advanceTimersByTime(5000);
    expect(quiet.saves).toEqual([]);

    const h = harness({ stored: null });
    h.send("replay", { events: [event(1, { type: "state_changed", state: "running" })], high_water_seq: 1 });
    vi.advanceTimersByTime(saveIdleMs * 2);
    expect(h.saves).toEqual([]);
    h.send("replay", { events: [event(2, { type: "turn_completed", turn_id: "t" })], high_water_seq: 2 });
    vi.advanceTimersByTime(saveIdleMs - 1);
    expect(h.saves).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(h.saves).toHaveLength(1);
    expect(h.saves[0]?.lastSeq).toBe(2);
    expect(h.memory.get(memoryKey(host, session))?.lastSeq).toBe(2);
    // Unchanged since: closing writes nothing more.
    h.sync.close();
    vi.advanceTimersByTime(10);
    expect(h.saves).toHaveLength(1);
  });
});

describe("older pages", () => {
  const withTail = () => {
    const h = harness({ stored: null });
    h.send("snapshot", { event_seq: 5, session: { items_before: 600, items: [{ item_id: "x", payload: { type: "plan" } }] } });
    return h;
  };
  const page = (start: number, n: number) => ({
    start, items: Array.from({ length: n }, (_, i) => ({ item_id: `o${start + i}`, payload: { type: "plan" } })),
  });

  it("one request per itemsBefore, and a new one only 2 s after a failure", async () => {
    const h = withTail();
    h.sync.fetchOlder();
    h.sync.fetchOlder();
    expect(h.of("session.items")).toHaveLength(1);
    expect(h.of("session.items")[0]?.params).toEqual({ session_id: session, before: 600, max_items: 300 });
    h.of("session.items")[0]?.reject(new Error("x"));
    await flushMicrotasks();
    expect(h.sync.view.older).toBe("failed");
    h.sync.fetchOlder();
    expect(h.of("session.items")).toHaveLength(1);
    vi.advanceTimersByTime(olderRetryMs);
    h.sync.fetchOlder();
    expect(h.of("session.items")).toHaveLength(2);
    h.of("session.items")[1]?.resolve(page(300, 300));
    await flushMicrotasks();
    expect(h.sync.view.older).toBe("ready");
    h.sync.applyOlder();
    expect(h.sync.view.timeline.itemsBefore).toBe(300);
    expect(h.sync.view.older).toBe("idle");
  });

  it("load all older fetches until the start and ends with nothing on a failure", async () => {
    const h = withTail();
    const all = h.sync.loadAllOlder();
    await flushMicrotasks();
    h.of("session.items")[0]?.resolve(page(300, 300));
    await flushMicrotasks();
    h.of("session.items")[1]?.resolve(page(0, 300));
    const entries = await all;
    expect(entries).toHaveLength(601);
    expect(h.sync.view.timeline.itemsBefore).toBe(0);

    const g = withTail();
    const failed = g.sync.loadAllOlder();
    await flushMicrotasks();
    g.of("session.items")[0]?.reject(new Error("gone"));
    expect(await failed).toBeNull();
  });
});

describe("closing", () => {
  it("detaches, marks viewed and drops late notifications", async () => {
    const h = harness({ stored: null });
    await flushMicrotasks();
    h.send("event", { event: event(7, { type: "notice", message: "n" }), seq: 7 });
    h.sync.close();
    expect(h.of("session.detach")[0]?.params).toEqual({ subscription_id: sub });
    expect(h.viewed).toEqual([7]);
    vi.advanceTimersByTime(100);
    h.send("replay", { events: [event(8, { type: "notice", message: "late" })], high_water_seq: 8 });
    expect(h.sync.view.timeline.entries).toHaveLength(0);
  });
});
