import { describe, expect, it } from "vitest";
import { compareRows, markOf, summarizeMarks, type MarkRow } from "./marks";
import { healthOf, updateConnection } from "./hostConnection";

describe("marks", () => {
  it.each<[string, MarkRow, string | null]>([
    ["starting wins over everything", { pending: true, state: "requires_action" }, "starting"],
    ["approvals wait for the user", { state: "running", pendingApprovals: 2, hostUp: true }, "needs_action"],
    ["running only on an up host", { state: "running", hostUp: false, unread: true }, "unread"],
    ["running", { state: "running", hostUp: true }, "running"],
    ["review", { toReview: true }, "review"],
    ["nothing", {}, null],
  ])("%s", (_n, row, want) => expect(markOf(row)).toBe(want));

  it("summarises counts and the overall mark", () => {
    expect(summarizeMarks(["needs_action", "running", "needs_action"])).toEqual({ text: "2 waiting · 1 working", mark: "needs_action" });
    expect(summarizeMarks(["starting", "review", null, "unread"])).toEqual({ text: "1 unread · 1 to review · 1 working", mark: "unread" });
  });

  it("orders rows by rank, then newest activity", () => {
    const rows: Array<MarkRow & { n: string }> = [
      { n: "down", hostUp: false, state: "requires_action", lastActivityMs: 9 },
      { n: "other", hostUp: true, state: "idle", lastActivityMs: 8 },
      { n: "running", hostUp: true, state: "running", lastActivityMs: 1 },
      { n: "unread", hostUp: true, state: "idle", unread: true, lastActivityMs: 1 },
      { n: "wait-old", hostUp: true, pendingApprovals: 1, lastActivityMs: 1 },
      { n: "wait-new", hostUp: true, state: "requires_action", lastActivityMs: 5 },
    ];
    expect(rows.sort(compareRows).map((r) => r.n)).toEqual(["wait-new", "wait-old", "unread", "running", "other", "down"]);
  });
});

describe("host connection", () => {
  it.each([
    [undefined, "offline"],
    [{ connected: true }, "up"],
    [{ connected: true, healthy: false }, "unhealthy"],
    [{ connected: false, healthy: true }, "offline"],
  ] as const)("health of %j is %s", (r, want) => expect(healthOf(r)).toBe(want));

  it("saves last-seen at most every 15 s while connected and always on disconnect", () => {
    const steps: Array<[Partial<{ connected: boolean }>, number, boolean]> = [
      [{ connected: true }, 0, true],
      [{ connected: true }, 5_000, false],
      [{ connected: true }, 14_999, false],
      [{ connected: true }, 15_000, true],
      [{ connected: false }, 16_000, true],
    ];
    let record: { connected: boolean } | undefined;
    let seen: number | undefined;
    let lastSaved: number | undefined;
    for (const [change, now, wantSave] of steps) {
      const u = updateConnection(record, change, lastSaved, now);
      expect(u.save, `at ${now}`).toBe(wantSave);
      record = u.record;
      seen = u.lastSeen;
      if (u.save) lastSaved = now;
    }
    expect(seen).toBe(16_000);
    expect(updateConnection({ connected: false }, { connected: false }, 0, 99)).toEqual({ record: { connected: false }, save: false });
  });
});
