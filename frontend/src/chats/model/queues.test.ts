import { describe, expect, it } from "vitest";
import { markOf } from "../../stores/model/marks";
import type { ChatRow } from "./fleet";
import { joinQueues, queueHosts, queueRefreshKey, readPendingApprovals, readReviewQueue } from "./queues";

const row = (sessionId: string, o: Partial<ChatRow> = {}): ChatRow =>
  ({ hostId: "h", sessionId, state: "idle", pendingApprovals: 0, hostUp: true, pending: false, lastActivityMs: 0, ...o }) as ChatRow;

const reviews = (entries: unknown[]) => new Map([["h", readReviewQueue({ sessions: entries })]]);

describe("review and approval queues", () => {
  it.each<{ name: string; row: Partial<ChatRow>; entry: Record<string, unknown>; toReview: boolean }>([
    { name: "never reviewed, one change, idle", row: {}, entry: { change_seq: 1 }, toReview: true },
    { name: "still running, far ahead", row: { state: "running" }, entry: { change_seq: 9, reviewed_seq: 1 }, toReview: false },
    { name: "reviewed up to its change", row: {}, entry: { change_seq: 4, reviewed_seq: 4 }, toReview: false },
    { name: "on a machine that is down", row: { hostUp: false }, entry: { change_seq: 2 }, toReview: false },
    { name: "being started", row: { pending: true }, entry: { change_seq: 2 }, toReview: false },
  ])("$name", ({ row: o, entry, toReview }) => {
    const q = joinQueues([row("a", o)], reviews([{ session_id: "a", ...entry }]), new Map());
    expect(q.rows[0]!.toReview === true).toBe(toReview);
    expect(q.review.length).toBe(toReview ? 1 : 0);
    // Only a chat to review carries the mark; a reviewed one keeps its entry and no mark.
    expect(markOf(q.rows[0]!) === "review").toBe(toReview);
  });

  it("lists a chat its machine says is waiting on an approval before its row shows it, oldest first", () => {
    const rows = [row("a", { lastActivityMs: 9 }), row("b", { state: "requires_action", lastActivityMs: 5 }), row("c", { lastActivityMs: 1, hostUp: false })];
    const approvals = new Map([["h", readPendingApprovals({ pending: [{ id: "ap", session: { id: "a" } }, { session_id: "c" }] })]]);
    expect(joinQueues(rows, new Map(), approvals).waiting.map((r) => r.sessionId)).toEqual(["b", "a"]);
  });

  it("orders the review list by change time and keeps unchanged rows", () => {
    const rows = [row("a"), row("b"), row("c")];
    const r = reviews([{ session_id: "a", change_seq: 2, changed_at_ms: 50 }, { session_id: "b", change_seq: 1, changed_at_ms: 10 }]);
    const first = joinQueues(rows, r, new Map());
    expect(first.review.map((x) => x.sessionId)).toEqual(["b", "a"]);
    expect(first.rows[2]).toBe(rows[2]);
    const again = joinQueues(rows, reviews([{ session_id: "a", change_seq: 2, changed_at_ms: 50 }, { session_id: "b", change_seq: 1, changed_at_ms: 10 }]), new Map(), first.byKey);
    expect(again.rows[0]).toBe(first.rows[0]);
    const moved = joinQueues([row("a", { title: "renamed" }), rows[1]!, rows[2]!], r, new Map(), first.byKey);
    expect(moved.rows[0]).not.toBe(first.rows[0]);
    expect(moved.rows[0]!.title).toBe("renamed");
  });

  it("with every machine down nothing is fetched and both lists are empty", () => {
    const rows = [row("a", { hostUp: false, state: "requires_action" })];
    expect(queueHosts(rows)).toEqual([]);
    const q = joinQueues(rows, new Map(), new Map());
    expect([q.waiting, q.review]).toEqual([[], []]);
  });

  it("the refresh key moves when a chat starts waiting or comes to rest", () => {
    const a = queueRefreshKey([row("a", { state: "running" }), row("b")]);
    expect(queueRefreshKey([row("a", { state: "running" }), row("b")])).toBe(a);
    expect(queueRefreshKey([row("a"), row("b")])).not.toBe(a);
    expect(queueRefreshKey([row("a", { state: "requires_action" }), row("b")])).not.toBe(a);
  });
});
