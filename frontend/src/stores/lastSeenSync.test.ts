import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LastSeenSync } from "./lastSeenSync";
import { conversationKey } from "./model/conversationStatus";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("last-seen sync", () => {
  it("three views within 1.5 s send one update with the highest sequence", async () => {
    const sent: unknown[] = [];
    const sync = new LastSeenSync({ isUp: () => true, send: async (...a) => sent.push(a) });
    const k = conversationKey("local", "s1");
    sync.handOver(k, 3);
    await vi.advanceTimersByTimeAsync(500);
    sync.handOver(k, 9);
    sync.handOver(k, 5);
    sync.handOver(k, Number.NaN);
    await vi.advanceTimersByTimeAsync(999);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([["local", "s1", 9]]);
  });

  it("a value for an offline host goes out when the host comes up", async () => {
    const up = new Set<string>();
    const sent: unknown[] = [];
    const sync = new LastSeenSync({ isUp: (h) => up.has(h), send: async (...a) => sent.push(a) });
    sync.handOver(conversationKey("p2p:a", "s"), 4);
    await vi.advanceTimersByTimeAsync(2000);
    expect(sent).toEqual([]);
    up.add("p2p:a");
    sync.hostUp();
    await vi.advanceTimersByTimeAsync(1500);
    expect(sent).toEqual([["p2p:a", "s", 4]]);
  });

  it("a failed send is put back without lowering a newer value", async () => {
    let fail = true;
    const sent: number[] = [];
    const sync = new LastSeenSync({
      isUp: () => true,
      send: async (_h, _s, seq) => {
        if (fail) throw new Error("offline");
        sent.push(seq);
      },
    });
    const k = conversationKey("local", "s");
    sync.handOver(k, 4);
    sync.flush();
    sync.handOver(k, 6);
    await vi.advanceTimersByTimeAsync(0);
    expect(sync.waiting.get(k)).toBe(6);
    fail = false;
    await vi.advanceTimersByTimeAsync(1500);
    expect(sent).toEqual([6]);
  });
});
