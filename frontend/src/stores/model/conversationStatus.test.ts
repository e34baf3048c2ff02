import { describe, expect, it } from "vitest";
import {
  applyEvent, applySnapshot, freshStatus, promptAccepted, viewed, conversationKey, splitConversationKey,
  type ConversationStatus, type EventPayload, type Snapshot,
} from "./conversationStatus";

type News =
  | { kind: "event"; payload: EventPayload; seq: number; visible?: boolean }
  | { kind: "snapshot"; snap: Snapshot };

function run(news: News[], now = 1000): ConversationStatus {
  return news.reduce(
    (s, n) => (n.kind === "event" ? applyEvent(s, n.payload, n.seq, n.visible ?? false, now) : applySnapshot(s, n.snap)),
    freshStatus(),
  );
}

const ev = (type: string, seq: number, extra: Partial<EventPayload> = {}, visible = false): News => ({
  kind: "event", payload: { type, ...extra }, seq, visible,
});
const snap = (s: Partial<Snapshot> & { lastSeq: number }): News => ({
  kind: "snapshot",
  snap: { state: "idle", attentionSeq: 0, pendingApprovals: null, visible: false, ...s },
});

function permutations<T>(xs: T[]): T[][] {
  if (xs.length <= 1) return [xs];
  return xs.flatMap((x, i) => permutations([...xs.slice(0, i), ...xs.slice(i + 1)]).map((p) => [x, ...p]));
}

describe("conversation status", () => {
  it("gives the same result for any order of the same news", () => {
    const news: News[] = [
      snap({ lastSeq: 9, state: "running", attentionSeq: 4, title: "Old title" }),
      ev("session_title", 11, { title: "Newer title" }),
      ev("turn_started", 12),
      ev("turn_completed", 14),
      ev("notice", 13),
      snap({ lastSeq: 10, state: "running", attentionSeq: 8 }),
    ];
    const project = (s: ConversationStatus) => ({
      activity: s.activity, statusSeq: s.statusSeq, attentionSeq: s.attentionSeq, seenSeq: s.seenSeq,
      errored: s.errored, title: s.title, titleSeq: s.titleSeq, lastActivityMs: s.lastActivityMs,
    });
    const results = new Set(permutations(news).map((p) => JSON.stringify(project(run(p)))));
    expect(results.size).toBe(1);
    expect(project(run(news))).toEqual({
      activity: "idle", statusSeq: 14, attentionSeq: 14, seenSeq: 0, errored: false,
      title: "Newer title", titleSeq: 11, lastActivityMs: 1000,
    });
  });

  const cases: Array<{ name: string; news: News[]; want: Partial<ConversationStatus> }> = [
    { name: "a snapshot older than an event changes nothing", news: [ev("turn_started", 12), snap({ lastSeq: 10, state: "idle" })],
      want: { activity: "running", statusSeq: 12 } },
    { name: "two approvals and one resolution", news: [ev("approval_requested", 1), ev("approval_requested", 2), ev("approval_resolved", 3)],
      want: { pendingApprovals: 1, activity: "requires_action", attentionSeq: 2 } },
    { name: "resolution never goes below zero", news: [ev("approval_resolved", 1)], want: { pendingApprovals: 0, activity: null } },
    { name: "a visible completion raises attention and seen", news: [ev("turn_completed", 7, {}, true)],
      want: { attentionSeq: 7, seenSeq: 7, activity: "idle" } },
    { name: "a failed turn is errored until the next turn", news: [ev("turn_failed", 3), ev("turn_started", 4)],
      want: { errored: false, activity: "running" } },
    { name: "state_changed takes the gateway's state", news: [ev("state_changed", 2, { state: "waiting" })], want: { activity: "waiting" } },
    { name: "an unknown type changes no status", news: [ev("tool_output", 5)], want: { statusSeq: 0, lastActivityMs: 0 } },
    { name: "a visible snapshot raises seen", news: [snap({ lastSeq: 6, visible: true })], want: { seenSeq: 6, statusSeq: 6 } },
  ];
  it.each(cases)("$name", ({ news, want }) => {
    expect(run(news)).toMatchObject(want);
  });

  it("the same event twice changes the record once", () => {
    const once = run([ev("turn_started", 3)]);
    expect(applyEvent(once, { type: "turn_started" }, 3, false, 1000)).toBe(once);
  });

  it("a snapshot that changes nothing keeps the record object", () => {
    const s = run([snap({ lastSeq: 4, state: "idle", attentionSeq: 2, pendingApprovals: 0 })]);
    expect(applySnapshot(s, { state: "idle", lastSeq: 4, attentionSeq: 2, pendingApprovals: 0, visible: false })).toBe(s);
  });

  it("a prompt accepted before newer news leaves the record", () => {
    const s = run([ev("turn_completed", 7)]);
    expect(promptAccepted(s, 5)).toBe(s);
    expect(promptAccepted(s, 7)).toMatchObject({ activity: "running", errored: false });
    expect(viewed(viewed(s, 3), 3).seenSeq).toBe(3);
    expect(viewed(s, 0)).toBe(s);
    expect(viewed(s, 9).seenSeq).toBe(9);
  });

  it("keys split at the first NUL", () => {
    expect(splitConversationKey(conversationKey("p2p:a", "s\u0000x"))).toEqual(["p2p:a", "s\u0000x"]);
  });
});
