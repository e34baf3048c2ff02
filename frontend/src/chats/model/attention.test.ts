import { describe, expect, it } from "vitest";
import { AttentionTracker, PresencePlanner, fleetAttention, type NoticeKind } from "./attention";
import type { Json } from "./json";

type Step = [seq: number, payload: Json, opts?: { visible?: boolean; replayed?: boolean }];

const ask = (id: string): Json => ({ type: "approval_requested", request: { id } });
const resolved = (id: string): Json => ({ type: "approval_resolved", approval_id: id });
const state = (s: string): Json => ({ type: "state_changed", state: s });

describe("attention tracker", () => {
  it.each<{ name: string; steps: Step[]; want: Array<NoticeKind | null> }>([
    { name: "a finished turn", steps: [[1, { type: "turn_started" }], [2, { type: "turn_completed" }]], want: [null, "completed"] },
    { name: "a failed turn", steps: [[1, { type: "turn_failed" }]], want: ["failed"] },
    { name: "the open chat's approval changes state but announces nothing", steps: [[1, ask("a"), { visible: true }], [2, ask("b")]], want: [null, "attention"] },
    { name: "replayed events never announce", steps: [[1, ask("a"), { replayed: true }], [2, { type: "turn_completed" }, { replayed: true }]], want: [null, null] },
    { name: "the same approval twice announces once", steps: [[1, ask("a")], [2, ask("a")]], want: ["attention", null] },
    { name: "a late or repeated sequence changes nothing", steps: [[5, { type: "turn_completed" }], [5, { type: "turn_completed" }], [4, ask("x")]], want: ["completed", null, null] },
    {
      name: "waiting, then its approval: one notice; after it is resolved a new request announces again",
      steps: [[1, state("requires_action")], [2, ask("a")], [3, resolved("a")], [4, ask("b")]],
      want: ["attention", null, null, "attention"],
    },
    { name: "a second approval while the first is open announces again", steps: [[1, ask("a")], [2, ask("b")]], want: ["attention", "attention"] },
    { name: "leaving and entering the waiting state", steps: [[1, state("requires_action")], [2, state("running")], [3, state("requires_action")]], want: ["attention", null, "attention"] },
  ])("$name", ({ steps, want }) => {
    const t = new AttentionTracker();
    expect(steps.map(([seq, p, o]) => t.claim("k", seq, p, o?.visible ?? false, o?.replayed ?? false))).toEqual(want);
  });

  it("a snapshot resets the chat's state only when newer", () => {
    const t = new AttentionTracker();
    t.claim("k", 3, ask("a"), false, false);
    t.snapshot("k", 2, false);
    expect(t.waiting("k")).toBe(true);
    t.snapshot("k", 9, false);
    expect(t.waiting("k")).toBe(false);
    // The approval set went with the snapshot: the same id is new again.
    expect(t.claim("k", 10, ask("a"), false, false)).toBe("attention");
    expect(t.claim("k", 10, ask("b"), false, false)).toBe(null);
    t.prune(() => false);
    expect(t.isNewer("k", 0)).toBe(true);
  });
});

describe("presence", () => {
  const a = { hostId: "h1", sessionId: "a" };
  const b = { hostId: "h2", sessionId: "b" };
  it("switching chats, blurring and leaving the chat view", () => {
    const p = new PresencePlanner();
    expect(p.step(a, true)).toEqual({ send: [{ ...a, foreground: true }], heartbeat: true });
    expect(p.step(a, true)).toEqual({ send: [{ ...a, foreground: true }], heartbeat: true });
    expect(p.step(b, true)).toEqual({ send: [{ ...a, foreground: false }, { ...b, foreground: true }], heartbeat: true });
    expect(p.step(b, false)).toEqual({ send: [{ ...b, foreground: false }], heartbeat: false });
    // A second event while still in the background says nothing again.
    expect(p.step(b, false)).toEqual({ send: [], heartbeat: false });
    expect(p.step(b, true)).toEqual({ send: [{ ...b, foreground: true }], heartbeat: true });
    expect(p.step(null, true)).toEqual({ send: [{ ...b, foreground: false }], heartbeat: false });
    expect(p.step(null, true)).toEqual({ send: [], heartbeat: false });
  });

  it("a chat opened while the window is in the background is told nothing until it comes forward", () => {
    const p = new PresencePlanner();
    expect(p.step(a, false)).toEqual({ send: [], heartbeat: false });
    expect(p.step(a, true)).toEqual({ send: [{ ...a, foreground: true }], heartbeat: true });
  });
});

describe("the fleet's attention state", () => {
  const row = (o: Partial<Parameters<typeof fleetAttention>[0][number]> = {}) => ({
    hostUp: true, state: "idle", pendingApprovals: 0, unread: false, errored: false, pending: false,
    hiddenAtMs: null, workspaceHiddenAtMs: null, createdAtMs: 10, ...o,
  });
  it.each([
    { name: "nothing", rows: [row()], want: "idle" },
    { name: "an approval on an up machine", rows: [row({ unread: true, errored: true }), row({ pendingApprovals: 1 })], want: "needs_action" },
    { name: "an approval on a machine that is down", rows: [row({ pendingApprovals: 1, hostUp: false })], want: "idle" },
    { name: "a failed, unread chat before a running one", rows: [row({ state: "running" }), row({ unread: true, errored: true })], want: "failed" },
    { name: "a failed, unread but archived chat", rows: [row({ unread: true, errored: true, hiddenAtMs: 5 })], want: "idle" },
    { name: "a chat being started", rows: [row({ pending: true, state: "running" })], want: "running" },
    { name: "unread", rows: [row({ unread: true })], want: "unread" },
    { name: "unread in a project archived after it was made", rows: [row({ unread: true, workspaceHiddenAtMs: 20 })], want: "idle" },
    { name: "unread in a project archived before it was made", rows: [row({ unread: true, workspaceHiddenAtMs: 5 })], want: "unread" },
  ])("$name: $want", ({ rows, want }) => expect(fleetAttention(rows)).toBe(want));
});
