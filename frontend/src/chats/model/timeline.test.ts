import { describe, expect, it } from "vitest";
import {
  applySync, applyTimeline, emptyTimeline, hasStreamingItem, persistTimeline, restoreTimeline,
  type SessionTimeline, type TimelineAction, type TimelineEntry,
} from "./timeline";

let seq = 0;
const ev = (payload: unknown, at_ms?: number) => ({ seq: ++seq, at_ms, payload });
const replay = (...events: unknown[]): TimelineAction => ({ type: "replay", events });
const run = (actions: TimelineAction[], from = emptyTimeline()) => actions.reduce(applyTimeline, from);
const msgItem = (id: string, text: string, type = "agent_message") => ({ type, content: [{ type: "text", text }] });
const kinds = (t: SessionTimeline) => t.entries.map((e) => e.kind);

describe("event reducer", () => {
  interface Case {
    name: string;
    events: unknown[];
    check: (t: SessionTimeline) => void;
  }
  const cases: Case[] = [
    {
      name: "an item_delta for an unseen item changes nothing",
      events: [ev({ type: "item_delta", item_id: "x", delta: { text: "hi" } })],
      check: (t) => expect(t).toEqual(emptyTimeline()),
    },
    {
      name: "text deltas append to the last text part; output deltas to output",
      events: [
        ev({ type: "item_started", item_id: "a", payload: msgItem("a", "Hel") }, 10),
        ev({ type: "item_delta", item_id: "a", delta: { text: "lo" } }),
        ev({ type: "item_started", item_id: "c", payload: { type: "command_exec", command: "ls" } }, 11),
        ev({ type: "item_delta", item_id: "c", delta: { output: "file\n" } }),
        ev({ type: "item_delta", item_id: "c", delta: { output: "more" } }),
        ev({ type: "item_delta", item_id: "c", delta: { text: "ignored on a command" } }),
      ],
      check: (t) => {
        const [a, c] = t.entries as [TimelineEntry, TimelineEntry];
        expect(a).toMatchObject({ kind: "item", streaming: true, payload: { content: [{ type: "text", text: "Hello" }] } });
        expect(c).toMatchObject({ payload: { output: "file\nmore" } });
      },
    },
    {
      name: "a text delta after a non-text part adds a new text part",
      events: [
        ev({ type: "item_started", item_id: "u", payload: { type: "user_message", content: [{ type: "file_reference", path: "a.ts" }] } }),
        ev({ type: "item_delta", item_id: "u", delta: { text: "see" } }),
      ],
      check: (t) =>
        expect((t.entries[0] as { payload: unknown }).payload).toEqual({
          type: "user_message", content: [{ type: "file_reference", path: "a.ts" }, { type: "text", text: "see" }],
        }),
    },
    {
      name: "turn_completed for a turn never started has only an end time and sets idle",
      events: [ev({ type: "state_changed", state: "running" }), ev({ type: "turn_completed", turn_id: "t1", usage: { in: 3 } }, 50)],
      check: (t) => {
        expect(t.sessionState).toBe("idle");
        expect(t.entries).toEqual([{ kind: "turn", key: "turn-0", turnId: "t1", status: "completed", usage: { in: 3 }, endedAtMs: 50 }]);
      },
    },
    {
      name: "a turn keeps its start time and takes the failure",
      events: [ev({ type: "turn_started", turn_id: "t" }, 1), ev({ type: "turn_failed", turn_id: "t", error: "boom" }, 9)],
      check: (t) => expect(t.entries[0]).toMatchObject({ status: "failed", startedAtMs: 1, endedAtMs: 9, error: "boom" }),
    },
    {
      name: "two agent messages with one id make one entry; receipts attach before and after",
      events: [
        ev({ type: "agent_message_delivery", message_id: "m1", state: "queued" }),
        ev({ type: "agent_message", message_id: "m1", from: { title: "A" }, to: { title: "B" }, text: "hi", direction: "out" }, 5),
        ev({ type: "agent_message", message_id: "m1", from: { title: "A" }, to: { title: "B" }, text: "hi", direction: "out" }, 6),
        ev({ type: "agent_message_delivery", receipt: { message_id: "m1", state: "delivered", extra: 1 } }),
        ev({ type: "agent_message_delivery", message_id: 7, state: "bad" }),
      ],
      check: (t) => {
        expect(kinds(t)).toEqual(["agent_message"]);
        expect(t.entries[0]).toMatchObject({ delivery: { message_id: "m1", state: "delivered", extra: 1 }, direction: "out", atMs: 5 });
        expect(t.deliveries.get("m1")?.state).toBe("delivered");
      },
    },
    {
      name: "a receipt that came first is attached when its message arrives",
      events: [
        ev({ type: "agent_message_delivery", message_id: "m2", state: "queued" }),
        ev({ type: "agent_message", message_id: "m2", from: {}, to: {}, text: "x" }),
      ],
      check: (t) => expect(t.entries[0]).toMatchObject({ delivery: { message_id: "m2", state: "queued" } }),
    },
    {
      name: "a payload without a text type becomes an unknown entry",
      events: [ev({ kind: "x" }), ev(null), { seq: 1 }, ev({ type: "future_thing", a: 1 })],
      check: (t) => {
        expect(t.entries.map((e) => (e.kind === "unknown" ? e.method : e.kind))).toEqual(["unknown", "unknown", "unknown", "future_thing"]);
      },
    },
    {
      name: "approvals: requested, re-requested and resolved keep one entry",
      events: [
        ev({ type: "approval_requested", request: { id: "ap", subject: { cmd: "rm" } } }, 3),
        ev({ type: "approval_requested", request: { id: "ap", subject: { cmd: "rm -r" } } }, 4),
        ev({ type: "approval_resolved", approval_id: "ap", decision_summary: "Allowed once" }, 8),
        ev({ type: "approval_resolved", approval_id: "nope", decision_summary: "x" }, 9),
      ],
      check: (t) =>
        expect(t.entries).toEqual([
          { kind: "approval", key: "approval-0", request: { id: "ap", subject: { cmd: "rm -r" } }, requestedAtMs: 3, resolution: "Allowed once", resolvedAtMs: 8 },
        ]),
    },
    {
      name: "stopped is set by agent_stopped and cleared by running, turn_started and agent_started",
      events: [ev({ type: "agent_stopped", reason: "crashed" })],
      check: (t) => {
        expect(t.stopped).toBe("crashed");
        for (const p of [{ type: "state_changed", state: "running" }, { type: "turn_started", turn_id: "z" }, { type: "agent_started" }]) {
          expect(applyTimeline(t, replay(ev(p))).stopped).toBeNull();
        }
      },
    },
    {
      name: "session fields follow their events; effort null is not absent",
      events: [
        ev({ type: "session_title", title: "Fix it" }),
        ev({ type: "session_model", model: "m-1" }),
        ev({ type: "session_effort", effort: null }),
        ev({ type: "session_usage", usage: { tokens: 1 } }),
        ev({ type: "session_goal", goal: { objective: "ship", status: "active" } }),
        ev({ type: "session_limit", wait: { window: "weekly" } }),
        ev({ type: "session_issue", issue: { key: "#1" } }),
        ev({ type: "reception_changed", paused: true }),
        ev({ type: "session_commands" }),
      ],
      check: (t) => {
        expect(t).toMatchObject({
          title: "Fix it", model: "m-1", effort: null, usage: { tokens: 1 }, goal: { objective: "ship" },
          limitWait: { window: "weekly" }, issue: { key: "#1" }, receptionPaused: true,
        });
        expect("effort" in t).toBe(true);
        expect(t.entries).toHaveLength(0);
        expect("effort" in emptyTimeline()).toBe(false);
      },
    },
    {
      name: "item_completed keeps the turn and start time and sets the end",
      events: [
        ev({ type: "item_started", item_id: "i", turn_id: "t", payload: { type: "command_exec", command: "a" } }, 100),
        ev({ type: "item_completed", item_id: "i", payload: { type: "command_exec", command: "a", output: "ok" } }, 150),
      ],
      check: (t) => expect(t.entries[0]).toMatchObject({ turn: "t", streaming: false, startedAtMs: 100, endedAtMs: 150, payload: { output: "ok" } }),
    },
    {
      name: "notices are appended with their level and time",
      events: [ev({ type: "notice", level: "error", message: "Disk full" }, 7)],
      check: (t) => expect(t.entries).toEqual([{ kind: "notice", key: "notice-0", level: "error", message: "Disk full", atMs: 7 }]),
    },
  ];
  it.each(cases)("$name", ({ events, check }) => check(run([replay(...events)])));

  it("live agent messages are fresh, replayed ones are not", () => {
    const m = { type: "agent_message", message_id: "q", from: {}, to: {}, text: "x" };
    expect(run([{ type: "event", event: ev(m) }]).entries[0]).toMatchObject({ fresh: true });
    expect(run([replay(ev(m))]).entries[0]).not.toHaveProperty("fresh");
  });

  it("a delta copies only the changed entry and records the lowest changed index", () => {
    const base = run([
      replay(
        ev({ type: "item_started", item_id: "a", payload: msgItem("a", "one") }),
        ev({ type: "item_started", item_id: "b", payload: msgItem("b", "two") }),
        ev({ type: "item_started", item_id: "c", payload: msgItem("c", "three") }),
      ),
    ]);
    const next = applyTimeline(base, replay(ev({ type: "item_delta", item_id: "b", delta: { text: "!" } })));
    expect(next.entries[0]).toBe(base.entries[0]);
    expect(next.entries[2]).toBe(base.entries[2]);
    expect(next.entries[1]).not.toBe(base.entries[1]);
    expect(next.itemPos).toBe(base.itemPos);
    expect(next.entryList.changedSince(base.entryList)).toBe(1);
    // Nothing applicable: the very same timeline.
    expect(applyTimeline(next, replay(ev({ type: "item_delta", item_id: "zz", delta: { text: "!" } })))).toBe(next);
    expect(applyTimeline(next, { type: "bogus" } as unknown as TimelineAction)).toBe(next);
  });
});

const snapItem = (id: string, text: string, extra: Record<string, unknown> = {}) => ({ item_id: id, payload: msgItem(id, text), ...extra });

describe("snapshot merge", () => {
  it("keeps unchanged item entries, drops turns and notices, takes meta", () => {
    const before = run([
      replay(
        ev({ type: "turn_started", turn_id: "t" }, 1),
        ev({ type: "item_completed", item_id: "a", payload: msgItem("a", "same") }, 2),
        ev({ type: "item_completed", item_id: "b", payload: msgItem("b", "old") }, 3),
        ev({ type: "notice", level: "info", message: "n" }),
        ev({ type: "session_effort", effort: "high" }),
        ev({ type: "agent_stopped", reason: "r" }),
      ),
    ]);
    const after = applyTimeline(before, {
      type: "snapshot",
      session: {
        items: [
          snapItem("a", "same", { started_at_ms: 2, ended_at_ms: 2, unused: undefined }),
          snapItem("b", "new"),
          snapItem("c", "fresh"),
          { item_id: 5, payload: {} },
        ],
        meta: { state: "idle", title: "T" },
      },
    });
    expect(after.entries[0]).toBe(before.entries[1]);
    expect(after.entries[1]).toMatchObject({ key: before.entries[2]?.key, payload: { content: [{ text: "new" }] }, startedAtMs: 3 });
    expect(after.entries[2]).toMatchObject({ key: expect.stringMatching(/^snap-/), turn: null });
    expect(kinds(after)).toEqual(["item", "item", "item"]);
    expect(after.turnPos.size).toBe(0);
    expect(after).toMatchObject({ sessionState: "idle", title: "T", effort: null, stopped: null, goal: null });
  });

  it("items new to the timeline from a snapshot or an older page belong to no turn (so no Undo is offered on them)", () => {
    let t = applyTimeline(emptyTimeline(), {
      type: "snapshot",
      session: { items_before: 1, items: [{ ...snapItem("b", "B"), turn_id: "t2" }, snapItem("c", "C"), { ...snapItem("d", "D"), turn_id: 7 }] },
    });
    t = applyTimeline(t, { type: "older", page: { before: 1, start: 0, items: [{ ...snapItem("a", "A"), turn_id: "t1" }] } });
    expect(t.entries.map((e) => (e.kind === "item" ? [e.itemId, e.turn] : null))).toEqual([["a", null], ["b", null], ["c", null], ["d", null]]);
  });

  it("without meta the chat's settings stay", () => {
    const before = run([replay(ev({ type: "session_effort", effort: "low" }), ev({ type: "session_title", title: "K" }))]);
    expect(applyTimeline(before, { type: "snapshot", session: {} })).toMatchObject({ effort: "low", title: "K" });
    expect(applyTimeline(before, { type: "snapshot", session: "garbage" })).toMatchObject({ effort: "low", title: "K" });
  });

  it("places messages by after_items, keeps known ones without the fresh mark", () => {
    const m = (id: string, after?: number) => ({
      message: { type: "agent_message", message_id: id, from: { title: "X" }, to: { title: "Y" }, text: id },
      at_ms: 1, after_items: after,
    });
    const before = run([
      { type: "event", event: ev({ type: "agent_message", message_id: "m0", from: { title: "X" }, to: { title: "Y" }, text: "m0" }) },
    ]);
    const after = applyTimeline(before, {
      type: "snapshot",
      session: {
        items_before: 10,
        items: [snapItem("a", "A"), snapItem("b", "B")],
        messages: [m("m0", 10), m("m1", 11), m("m2"), { message: { type: "reception_changed", paused: true } },
          { message: { type: "agent_message_delivery", message_id: "m1", state: "delivered" } }, { junk: true }],
      },
    });
    expect(after.entries.map((e) => (e.kind === "item" ? e.itemId : e.kind === "agent_message" ? e.text : e.kind))).toEqual(["m0", "a", "m1", "b", "m2"]);
    expect(after.entries[0]).not.toHaveProperty("fresh");
    expect(after.entries[0]?.key).toBe(before.entries[0]?.key);
    expect(after.entries[2]).toMatchObject({ delivery: { state: "delivered" } });
    expect(after.receptionPaused).toBe(true);
    expect(after.itemsBefore).toBe(10);
  });

  it("keeps the older items the user paged in front of a later tail", () => {
    const tail = Array.from({ length: 5 }, (_, i) => snapItem(`i${100 + i}`, "t"));
    let t = applyTimeline(emptyTimeline(), { type: "snapshot", session: { items_before: 100, items: tail } });
    const older = Array.from({ length: 100 }, (_, i) => snapItem(`i${i}`, "o"));
    t = applyTimeline(t, { type: "older", page: { before: 100, start: 0, items: older } });
    expect(t.itemsBefore).toBe(0);
    expect(t.pagedEntries).toBe(100);
    const again = applyTimeline(t, { type: "snapshot", session: { items_before: 100, items: [...tail, snapItem("i105", "n")] } });
    expect(again.entries).toHaveLength(106);
    expect(again.entries[0]).toBe(t.entries[0]);
    expect(again.itemsBefore).toBe(0);
    expect(again.pagedEntries).toBe(100);
    expect(again.itemPos.get("i105")).toBe(105);
    expect(again.itemPos.get("i3")).toBe(3);
  });

  it("pending approvals come after the items with their resolution cleared", () => {
    const before = run([
      replay(
        ev({ type: "approval_requested", request: { id: "p", subject: "s" } }, 1),
        ev({ type: "approval_resolved", approval_id: "p", summary: "Denied" }, 2),
      ),
    ]);
    const after = applyTimeline(before, { type: "snapshot", session: { items: [snapItem("a", "x")], pending: [{ id: "p", subject: "s" }, { nope: 1 }] } });
    expect(kinds(after)).toEqual(["item", "approval"]);
    expect(after.entries[1]).not.toHaveProperty("resolution");
    expect(after.entries[1]?.key).toBe(before.entries[0]?.key);
    expect(after.approvalPos.get("p")).toBe(1);
  });
});

describe("a kept copy joined after live data", () => {
  const done = (id: string, turn?: string) => ({ type: "item_completed", item_id: id, turn_id: turn, payload: msgItem(id, id) });
  const snapItem = (id: string) => ({ item_id: id, payload: msgItem(id, id) });
  const snapshot = (ids: string[], extra: Record<string, unknown> = {}): TimelineAction => ({ type: "snapshot", session: { items: ids.map(snapItem), ...extra } });
  const rows = (t: SessionTimeline) =>
    t.entries.map((e) => {
      if (e.kind === "turn") return `turn ${e.turnId}`;
      if (e.kind === "item") return `item ${e.itemId}`;
      if (e.kind === "approval") return `approval ${e.request.id}`;
      if (e.kind === "notice") return `notice ${e.message}`;
      return e.kind;
    });
  const request = (id: string) => ({ type: "approval_requested", request: { id } });

  interface Case {
    name: string;
    kept: unknown[];
    live: TimelineAction[];
    want: string[];
  }
  const cases: Case[] = [
    {
      name: "what only the copy holds goes back after the entry it followed",
      kept: [
        ev({ type: "turn_started", turn_id: "t1" }), ev(done("a", "t1")), ev({ type: "turn_failed", turn_id: "t1" }),
        ev({ type: "notice", message: "kept" }), ev(done("b")),
      ],
      live: [snapshot(["a", "b", "c"]), replay(ev({ type: "notice", message: "live" }))],
      want: ["turn t1", "item a", "notice kept", "item b", "item c", "notice live"],
    },
    {
      name: "a pending approval, a streaming item and a running turn of the copy are the gateway's to say",
      kept: [
        ev(done("a")), ev(request("ap1")), ev(request("ap2")), ev({ type: "approval_resolved", approval_id: "ap2", decision: "deny" }),
        ev({ type: "turn_started", turn_id: "t2" }), ev({ type: "item_started", item_id: "s", payload: msgItem("s", "") }),
      ],
      live: [snapshot(["a"])],
      want: ["item a", "approval ap2"],
    },
    {
      name: "an entry both hold is the live one, once",
      kept: [ev(done("a")), ev(request("ap1"))],
      live: [snapshot(["a"], { pending: [{ id: "ap1" }] })],
      want: ["item a", "approval ap1"],
    },
    {
      name: "an entry of the copy whose key the live timeline uses gets a new one",
      kept: [ev(done("a")), ev({ type: "notice", message: "kept" })],
      live: [replay(ev(done("a")), ev({ type: "notice", message: "live" }))],
      want: ["item a", "notice kept", "notice live"],
    },
    {
      name: "a copy that shares nothing with the live timeline cannot be placed",
      kept: [ev({ type: "turn_started", turn_id: "t1" }), ev(done("old")), ev({ type: "turn_completed", turn_id: "t1" })],
      live: [snapshot(["new"])],
      want: ["item new"],
    },
  ];
  it.each(cases)("$name", ({ kept, live, want }) => {
    const copy = restoreTimeline(persistTimeline(run([replay(...kept)])));
    const before = run(live);
    const joined = applyTimeline(before, { type: "join", kept: copy });
    expect(rows(joined)).toEqual(want);
    expect(new Set(joined.entries.map((e) => e.key)).size).toBe(joined.entries.length);
    joined.entries.forEach((e, i) => {
      if (e.kind === "item") expect(joined.itemPos.get(e.itemId)).toBe(i);
      if (e.kind === "turn") expect(joined.turnPos.get(e.turnId)).toBe(i);
      if (e.kind === "approval") expect(joined.approvalPos.get(e.request.id)).toBe(i);
    });
    if (rows(joined).join() === rows(before).join()) expect(joined).toBe(before);
  });

  it("the copy's items in front of the gateway's tail count as paged in", () => {
    const copy = restoreTimeline(persistTimeline(run([replay(ev(done("x")), ev(done("y")), ev(done("z")))])));
    const live = run([snapshot(["z"], { items_before: 5 })]);
    const joined = applyTimeline(live, { type: "join", kept: copy });
    expect(rows(joined)).toEqual(["item x", "item y", "item z"]);
    expect(joined.itemsBefore).toBe(3);
    expect(joined.pagedEntries).toBe(2);
    expect(persistTimeline(joined).itemsBefore).toBe(5);
  });
});

describe("older pages", () => {
  const start = () => applyTimeline(emptyTimeline(), { type: "snapshot", session: { items_before: 4, items: [snapItem("d", "d")] } });

  it.each([
    { name: "before no longer matches", page: { before: 5, start: 0, items: [snapItem("a", "a")] }, applied: false },
    { name: "start is not below before", page: { before: 4, start: 4, items: [snapItem("a", "a")] }, applied: false },
    { name: "a matching page", page: { before: 4, start: 2, items: [snapItem("b", "b"), snapItem("d", "dup"), snapItem("c", "c")] }, applied: true },
  ])("$name", ({ page, applied }) => {
    const t = start();
    const after = applyTimeline(t, { type: "older", page });
    if (!applied) {
      expect(after).toBe(t);
      return;
    }
    expect(after.entries.map((e) => (e.kind === "item" ? e.itemId : ""))).toEqual(["b", "c", "d"]);
    expect(after.itemsBefore).toBe(2);
    expect(after.pagedEntries).toBe(2);
    expect(after.entries[2]).toBe(t.entries[0]);
    expect(after.itemPos.get("d")).toBe(2);
  });
});

describe("persisted form", () => {
  it("drops paged entries and counts their items into itemsBefore", () => {
    let t = applyTimeline(emptyTimeline(), { type: "snapshot", session: { items_before: 12, items: [snapItem("z", "z")] } });
    const items = Array.from({ length: 12 }, (_, i) => snapItem(`p${i}`, "p"));
    const messages = Array.from({ length: 18 }, (_, i) => ({
      message: { type: "agent_message", from: {}, to: {}, text: `m${i}` }, after_items: Math.floor(i / 2),
    }));
    t = applyTimeline(t, { type: "older", page: { before: 12, start: 0, items, messages } });
    expect(t.pagedEntries).toBe(30);
    const saved = persistTimeline(t);
    expect(saved.itemsBefore).toBe(12);
    expect(saved.entries).toHaveLength(1);
    expect(persistTimeline(emptyTimeline())).not.toHaveProperty("itemsBefore");
  });

  it("leaves the fresh mark and the chat-only fields out", () => {
    const t = run([
      { type: "event", event: ev({ type: "agent_message", from: {}, to: {}, text: "x" }) },
      replay(ev({ type: "session_limit", wait: {} }), ev({ type: "agent_stopped", reason: "r" })),
    ]);
    const saved = persistTimeline(t) as unknown as Record<string, unknown>;
    expect(saved.entries).toEqual([expect.not.objectContaining({ fresh: true })]);
    for (const f of ["limitWait", "issue", "stopped", "deliveries", "receptionPaused", "effort", "goal"]) expect(saved).not.toHaveProperty(f);
  });

  it.each([
    { name: "nextKey below the entry count", stored: { nextKey: 3, entries: Array.from({ length: 10 }, (_, i) => ({ kind: "notice", key: `n${i}` })) }, nextKey: 10 },
    { name: "nextKey never repeats a kept key", stored: { nextKey: 1, entries: [{ kind: "notice", key: "notice-41" }] }, nextKey: 42 },
    { name: "a non-object", stored: "nope", nextKey: 0 },
  ])("restore: $name", ({ stored, nextKey }) => {
    expect(restoreTimeline(stored).nextKey).toBe(nextKey);
  });

  it("restore validates entries by kind and rebuilds positions", () => {
    const t = restoreTimeline({
      entries: [
        { kind: "item", key: "a", itemId: "i", payload: { type: "plan" }, streaming: true },
        { kind: "item", key: "b", payload: { type: "plan" } },
        { kind: "turn", key: "c", turnId: "t", status: "completed" },
        { kind: "approval", key: "d", request: { id: 4 } },
        { kind: "approval", key: "e", request: { id: "ap" } },
        { kind: "agent_message", key: "f", from: {}, to: {}, text: "hi", fresh: true },
        { kind: "agent_message", key: "g", from: {}, text: "hi" },
        { kind: "mystery", key: "h" },
        { kind: "notice", key: 9 },
      ],
      sessionState: "running", title: 5, model: "m", usage: [1], effort: null, goal: { status: "x" }, itemsBefore: 7.9,
    });
    expect(t.entries.map((e) => e.key)).toEqual(["a", "c", "e", "f"]);
    expect(t.entries[3]).not.toHaveProperty("fresh");
    expect([t.itemPos.get("i"), t.turnPos.get("t"), t.approvalPos.get("ap")]).toEqual([0, 1, 2]);
    expect(t).toMatchObject({ sessionState: "running", title: null, model: "m", usage: null, effort: null, goal: null, itemsBefore: 7 });
    expect(hasStreamingItem(t)).toBe(true);
    expect("effort" in restoreTimeline({})).toBe(false);
  });

  it("restore checks kept items as the gateway's are checked", () => {
    const t = restoreTimeline({
      entries: [
        { kind: "item", key: "a", itemId: "i", payload: { type: "command_exec", command: { a: 1 } } },
        { kind: "item", key: "b", itemId: "j", payload: { type: "plan", steps: ["x"] } },
      ],
    });
    expect(t.entries.map((e) => (e.kind === "item" ? e.payload.type : e.kind))).toEqual(["unreadable_item", "plan"]);
  });

  it("round-trips through JSON", () => {
    const t = run([replay(ev({ type: "item_completed", item_id: "a", payload: msgItem("a", "x") }, 1), ev({ type: "session_effort", effort: "low" }))]);
    const back = restoreTimeline(JSON.parse(JSON.stringify(persistTimeline(t))));
    expect(back.entries).toEqual(t.entries);
    expect(back.effort).toBe("low");
    expect(back.itemPos.get("a")).toBe(0);
  });
});

describe("sync wrapper", () => {
  it("takes the action's seq, keeps the old one otherwise, and stays the same object when nothing changed", () => {
    const w0 = { timeline: emptyTimeline(), seq: null };
    const w1 = applySync(w0, { type: "replay", events: [], seq: 7 });
    expect(w1).toEqual({ timeline: w0.timeline, seq: 7 });
    expect(applySync(w1, { type: "replay", events: [] })).toBe(w1);
    expect(applySync(w1, { type: "replay", events: [], seq: 7 })).toBe(w1);
  });
});
