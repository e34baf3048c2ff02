import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { keys } from "./keys";
import { settingsFromBare, defaultSettings } from "./model/settings";
import {
  draftsFromBare, flagFromRaw, hostsFromBare, lastSeenFromBare, portsFromBare, sizeFromRaw,
} from "./model/records";
import { storedQueriesFromBare, withinBudget } from "./model/querySizes";
import { estimateSize } from "./model/estimate";
import { sessionCacheFromBare, sessionCacheToBare } from "./model/sessionCache";
import { PendingWrite, Persisted, readJson, writeJson } from "./storage";

describe("settings", () => {
  it("validates each field on its own and drops unknown fields", () => {
    const s = settingsFromBare(
      { appearance: "sepia", sendOnEnter: false, editor: "zed", statusBarAgents: { order: ["a", 3], hidden: "x" }, extra: 1 },
      false,
    );
    expect(s).toEqual({ ...defaultSettings(false), sendOnEnter: false, editor: "zed", statusBarAgents: { order: [], hidden: [] } });
    expect(settingsFromBare(["not", "an", "object"], true)).toEqual(defaultSettings(true));
    expect(defaultSettings(true).sendOnEnter).toBe(false);
    expect(settingsFromBare({ editor: "emacs", notificationSound: "yes" }, false)).toMatchObject({ editor: null, notificationSound: true });
  });
});

describe("stored records", () => {
  it("keeps only finite last-seen times and well-formed hosts", () => {
    expect(lastSeenFromBare({ local: 5, bad: "7", inf: null, x: Infinity })).toEqual({ local: 5 });
    expect(hostsFromBare([{ id: "local", alias: "local", label: "L", kind: "local", extra: 1 }, { id: "x", kind: "ssh" }, 4])).toEqual([
      { id: "local", alias: "local", label: "L", kind: "local" },
    ]);
  });

  it("drafts lose legacy image placeholders and keep the blank before them", () => {
    expect(draftsFromBare({ a: "look at this [img:3]", b: "[img:1]", c: 4, d: { text: "hi @x", mentions: [{ start: 3, end: 5, label: "@x" }, { start: 0, end: 99 }] } })).toEqual({
      a: "look at this ",
      d: { text: "hi @x", mentions: [{ start: 3, end: 5, label: "@x" }] },
    });
  });

  it("ports are whole, in range, unique and sorted; empty lists drop the host", () => {
    expect(portsFromBare({ autoForward: "no", ignored: { a: [3000, 22, 3000, 0, 70000, 1.5], b: [] } })).toEqual({
      autoForward: true,
      ignored: { a: [22, 3000] },
    });
  });

  it.each([
    ["1000", 480], ["199.6", 200], ["300.4", 300], ["wide", 248], [null, 248], ["", 248],
  ] as const)("sidebar width %j reads as %d", (raw, want) => {
    expect(sizeFromRaw(raw, { min: 200, max: 480, fallback: 248 })).toBe(want);
  });

  it("flags", () => {
    expect([flagFromRaw("true", false), flagFromRaw("false", true), flagFromRaw("yes", true), flagFromRaw(null, false)]).toEqual([true, false, true, false]);
  });
});

describe("persisted query budgets", () => {
  const entry = (k: unknown[], size: number, t: number) => ({ k, d: "x".repeat(size - 2), t });

  it("restores only valid entries whose name matches their key", () => {
    const good = ["agents.list", "local"];
    const bare = {
      [JSON.stringify(good)]: { k: good, d: { agents: [] }, t: 5 },
      '["agents.list","other"]': { k: ["agents.list", "local"], d: 1, t: 5 },
      [JSON.stringify(["fs.list", "local"])]: { k: ["fs.list", "local"], d: 1, t: 5 },
      [JSON.stringify(["skills.list", 4])]: { k: ["skills.list", 4], d: 1, t: 5 },
      [JSON.stringify(["workspaces", "local"])]: { k: ["workspaces", "local"], d: 1, t: "now" },
    };
    expect([...storedQueriesFromBare(bare).keys()]).toEqual([JSON.stringify(good)]);
  });

  it("twenty entries of 100,000 characters keep the newest fifteen", () => {
    const m = new Map<string, ReturnType<typeof entry>>();
    for (let i = 0; i < 20; i += 1) m.set(`k${i}`, entry(["skills.list", `h${i}`], 100_000, i));
    const kept = withinBudget(m);
    expect(Object.keys(kept).sort()).toEqual(Array.from({ length: 15 }, (_, i) => `k${i + 5}`).sort());
  });

  it("an older small entry still fits after a large one is left out", () => {
    const m = new Map([
      ["a", entry(["skills.list", "a"], 1_000_000, 3)],
      ["b", entry(["skills.list", "b"], 800_000, 2)],
      ["c", entry(["skills.list", "c"], 10, 1)],
    ]);
    expect(Object.keys(withinBudget(m))).toEqual(["a", "c"]);
  });
});

describe("PersistedQueries", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("never stores data above 256 KiB and removes an older stored copy", async () => {
    vi.resetModules();
    const { PersistedQueries } = await import("./queryCache");
    const p = new PersistedQueries();
    const key = ["skills.list", "local"];
    p.recordFetch(key, { small: true }, 1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(Object.keys(readJson(keys.queriesCache) as object)).toEqual([JSON.stringify(key)]);
    p.recordFetch(key, "y".repeat(300_000), 2);
    await vi.advanceTimersByTimeAsync(2000);
    expect(readJson(keys.queriesCache)).toEqual({});
  });

  it("saves 2 s after the first change, and prunes unknown hosts at once", async () => {
    vi.resetModules();
    const { PersistedQueries } = await import("./queryCache");
    const p = new PersistedQueries();
    p.recordFetch(["agents.list", "a"], 1, 1);
    await vi.advanceTimersByTimeAsync(1500);
    p.recordFetch(["agents.list", "b"], 2, 2);
    await vi.advanceTimersByTimeAsync(500);
    expect(Object.keys(readJson(keys.queriesCache) as object)).toHaveLength(2);
    p.prune(["b"]);
    expect(Object.keys(readJson(keys.queriesCache) as object)).toEqual([JSON.stringify(["agents.list", "b"])]);
  });

  it("restores into a query cache with the stored time", async () => {
    const key = ["vantrel.status", "local"];
    writeJson(keys.queriesCache, { [JSON.stringify(key)]: { k: key, d: ["claude"], t: 1234 } });
    vi.resetModules();
    const { PersistedQueries } = await import("./queryCache");
    const { createQueryClient } = await import("../gateway/queries");
    const client = createQueryClient();
    new PersistedQueries().restore(client);
    expect(client.getQueryData(key)).toEqual(["claude"]);
    expect(client.getQueryState(key)?.dataUpdatedAt).toBe(1234);
  });
});

describe("storage layer", () => {
  it("unreadable or full storage never throws", () => {
    const get = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const set = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect(readJson(keys.settings)).toBeUndefined();
    expect(() => writeJson(keys.settings, { a: 1 })).not.toThrow();
    get.mockRestore();
    set.mockRestore();
    localStorage.setItem("k", "{not json");
    expect(readJson("k")).toBeUndefined();
  });

  it("a delayed write keeps only the newest value and a removal cancels it", async () => {
    vi.useFakeTimers();
    const p = new Persisted<string>({ key: "d", toBare: (s) => s, fromBare: (b) => (typeof b === "string" ? b : ""), writeDelayMs: 300 });
    p.set("a");
    await vi.advanceTimersByTimeAsync(200);
    p.set("ab");
    await vi.advanceTimersByTimeAsync(200);
    expect(readJson("d")).toBeUndefined();
    await vi.advanceTimersByTimeAsync(100);
    expect(readJson("d")).toBe("ab");
    p.set("abc");
    p.remove();
    await vi.advanceTimersByTimeAsync(500);
    expect(readJson("d")).toBeUndefined();
    vi.useRealTimers();
  });
});

describe("pending write", () => {
  it("arms once, restarts anew, flushes a waiting write only, and cancels", async () => {
    vi.useFakeTimers();
    let writes = 0;
    const w = new PendingWrite(() => writes++);
    w.arm(300);
    await vi.advanceTimersByTimeAsync(200);
    w.arm(300);
    await vi.advanceTimersByTimeAsync(100);
    expect(writes).toBe(1);
    expect(w.waiting).toBe(false);
    w.flush();
    expect(writes).toBe(1);
    w.arm(300);
    await vi.advanceTimersByTimeAsync(200);
    w.restart(300);
    await vi.advanceTimersByTimeAsync(200);
    expect(writes).toBe(1);
    w.flush();
    expect(writes).toBe(2);
    await vi.advanceTimersByTimeAsync(500);
    expect(writes).toBe(2);
    w.arm(100);
    w.cancel();
    await vi.advanceTimersByTimeAsync(500);
    expect(writes).toBe(2);
    vi.useRealTimers();
  });
});

describe("session-list cache form", () => {
  it("stores each agent's icons once per host and fills them back", () => {
    const s = (id: string) => ({ id, workspace_path: "/p", created_at_ms: 1, agent_info: { id: "claude", icon_light: "L", icon_dark: "D" } });
    const bare = sessionCacheToBare({ local: { fetchedAtMs: 9, sessions: [s("a"), s("b")] } }) as Record<string, { icons: unknown; sessions: Array<{ agent_info: object }> }>;
    expect(bare.local!.icons).toEqual({ claude: { icon_light: "L", icon_dark: "D" } });
    expect(bare.local!.sessions[0]!.agent_info).toEqual({ id: "claude" });
    const back = sessionCacheFromBare({ ...bare, other: { fetchedAtMs: "x", sessions: [{ id: "bad" }] } });
    expect(back.local!.sessions).toEqual([s("a"), s("b")]);
    expect(back.other).toEqual({ fetchedAtMs: 0, sessions: [], icons: {} });
  });
});

describe("size estimate", () => {
  it("counts texts, numbers, keys and stops past the limit", () => {
    expect(estimateSize({ ab: "xyz", n: [1, true] }, 1000)).toBe(2 + 3 + 1 + 8 + 8);
    const huge = Array.from({ length: 1_000_000 }, () => "0123456789");
    expect(estimateSize(huge, 100)).toBeLessThan(200);
  });
});
