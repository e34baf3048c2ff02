import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { sessionCalls } from "../gateway/api/sessions";
import type { GatewayEventItem } from "../bridge/gatewayEvents";
import type { SessionRecord } from "../gateway/client";
import { createQueryClient } from "../gateway/queries";
import { conversationStatusStore } from "../stores/conversationStatus";
import { agentIcons } from "../gateway/client";
import { FleetEngine, subscriptionTag, type FleetDeps, type FleetHost } from "./fleet";
import { chatTitle, listRefetchDelayMs, maxShownTitle } from "./model/fleet";
import type { Json } from "./model/json";
import { markRead } from "./viewerState";

// The page's engine as `markRead` finds it: the harness's of the running test.
const running = vi.hoisted(() => ({ engine: null as unknown }));
vi.mock("./fleetRuntime", () => ({ fleetEngine: () => running.engine }));

const tag = "0a1b2c3d";
const chat = (id: string, extra: Record<string, unknown> = {}): SessionRecord => ({
  id, title: id, workspace_path: "/w", agent_info: { id: "echo" }, state: "idle", last_seq: 10, created_at_ms: 100, ...extra,
});

function harness(lists: Record<string, () => Promise<SessionRecord[]>>, extra: Partial<FleetDeps> = {}) {
  const client = createQueryClient();
  const requests: Array<{ host: string; method: string; params: Json }> = [];
  const listeners = new Set<(i: GatewayEventItem) => void>();
  const passTimes: number[] = [];
  let promptFails = false;
  const engine = new FleetEngine({
    client,
    tag,
    now: () => Date.now(),
    subscribe: (cb) => {
      listeners.add(cb);
      return () => listeners.delete(cb);
    },
    listPass: async (host) => {
      passTimes.push(Date.now());
      const sessions = await (lists[host] ?? (async () => []))();
      return { unchanged: false, sessions };
    },
    sessions: sessionCalls(async (host, method, given) => {
      const params = given as Json;
      requests.push({ host, method, params });
      if (method === "session.create") return { session: chat("new1", { workspace_path: params.workspace_path, created_at_ms: Date.now() }) };
      if (method === "session.prompt" && promptFails) throw new Error("agent is gone");
      return {};
    }),
    ...extra,
  });
  const host = (id: string, connected = true): FleetHost => ({ id, label: id === "local" ? "local" : id, connected, healthy: true, compat: null });
  return {
    engine, client, requests, passTimes,
    host,
    failPrompt: () => {
      promptFails = true;
    },
    send: (method: string, params: Json, hostId = "local") => {
      for (const cb of [...listeners]) cb({ host_id: hostId, method, params });
    },
    of: (method: string) => requests.filter((r) => r.method === method).map((r) => r.params.subscription_id ?? r.params),
  };
}

const settle = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
};

beforeEach(() => {
  vi.useFakeTimers();
  conversationStatusStore.setState({ records: {} });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("chat list polling", () => {
  it.each([
    [0, 1000], [1, 12_000], [2, 24_000], [3, 48_000], [4, 60_000], [9, 60_000],
  ])("after %i errors the next fetch waits %i ms", (n, ms) => expect(listRefetchDelayMs(n)).toBe(ms));

  it("backs off after errors and returns to 1 s after a success", async () => {
    let calls = 0;
    const h = harness({
      local: async () => {
        calls += 1;
        if (calls <= 2) throw new Error("down");
        return [chat("a")];
      },
    });
    h.engine.setHosts([h.host("local")]);
    await settle();
    const t0 = h.passTimes[0] as number;
    await vi.advanceTimersByTimeAsync(11_999);
    expect(h.passTimes).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.passTimes).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(23_999);
    expect(h.passTimes).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.passTimes.map((t) => t - t0)).toEqual([0, 12_000, 36_000]);
    expect(h.engine.store.getState().fleetRows.map((r) => r.sessionId)).toEqual(["a"]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.passTimes).toHaveLength(4);
    h.engine.stop();
  });
});

describe("agent icons, the stored lists and projects", () => {
  it("the first list waits at most 2 s for the agent list and takes its icons", async () => {
    let answerAgents: (() => void) | null = null;
    const agentCalls: number[] = [];
    const h = harness(
      { h1: async () => [chat("a", { agent_info: { id: "paint" } })] },
      {
        agents: (host) => {
          agentCalls.push(Date.now());
          return new Promise<void>((resolve) => {
            answerAgents = () => {
              agentIcons.learn(host, [{ id: "paint", icon_light: "L.svg" }]);
              resolve();
            };
          });
        },
      },
    );
    h.engine.setHosts([h.host("h1")]);
    await settle();
    expect(h.engine.store.getState().liveRows).toEqual([]);
    await vi.advanceTimersByTimeAsync(1999);
    expect(h.engine.store.getState().liveRows).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.engine.store.getState().liveRows.map((r) => r.agent_info?.icon_light ?? null)).toEqual([null]);
    // Icons learned later fill the shown list without a new list call.
    const passes = h.passTimes.length;
    answerAgents!();
    await settle();
    expect(h.passTimes).toHaveLength(passes);
    expect(h.engine.store.getState().liveRows.map((r) => r.agent_info?.icon_light)).toEqual(["L.svg"]);
    h.engine.stop();
  });

  it("a later list asks for the agents again only while an agent has no icon", async () => {
    const agentCalls: string[] = [];
    let icon = false;
    const h = harness(
      { h2: async () => [chat("a", { agent_info: icon ? { id: "x", icon_dark: "D.svg" } : { id: "x" } })] },
      { agents: async (host) => void agentCalls.push(host) },
    );
    h.engine.setHosts([h.host("h2")]);
    await settle();
    expect(agentCalls).toEqual(["h2"]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(agentCalls).toEqual(["h2", "h2"]);
    icon = true;
    await vi.advanceTimersByTimeAsync(1000);
    await vi.advanceTimersByTimeAsync(1000);
    expect(agentCalls).toEqual(["h2", "h2"]);
    h.engine.stop();
  });

  it("shows the stored list first, fetches at once, records the answer and forgets removed machines", async () => {
    const recorded: Array<[string, string[]]> = [];
    const forgotten: string[][] = [];
    const h = harness(
      { local: async () => [chat("fresh")] },
      {
        cache: {
          initial: (host) => (host === "local" ? { fetchedAtMs: 5, sessions: [chat("stored")] } : null),
          record: (host, sessions) => void recorded.push([host, sessions.map((x) => x.id)]),
        },
        forgetHosts: (kept) => void forgotten.push(kept),
      },
    );
    h.engine.setHosts([h.host("local"), h.host("other")]);
    expect(h.engine.store.getState().liveRows.map((r) => r.sessionId)).toEqual(["stored"]);
    await settle();
    expect(h.passTimes).toHaveLength(2);
    expect(h.engine.store.getState().liveRows.map((r) => r.sessionId)).toEqual(["fresh"]);
    expect(recorded).toEqual([["local", ["fresh"]], ["other", []]]);
    h.engine.setHosts([h.host("local"), h.host("other"), h.host("third")]);
    expect(forgotten).toEqual([]);
    h.engine.setHosts([h.host("local")]);
    expect(forgotten).toEqual([["local"]]);
    h.engine.stop();
  });

  it("keeps the projects that are not archived and takes their names where no chat gives one", async () => {
    let projects: unknown[] = [
      { path: "/w", label: "From list" }, { path: "/named", label: "Other" }, { path: "/gone", label: "Old", hidden_at: 3 }, { path: 7 },
    ];
    let calls = 0;
    const h = harness(
      { local: async () => [chat("a", { workspace_path: "/named", workspace_label: "Row name" }), chat("b")] },
      {
        workspaces: async () => {
          calls += 1;
          return projects;
        },
      },
    );
    h.engine.setHosts([h.host("local")]);
    await settle();
    const m = h.engine.store.getState();
    expect(m.keptProjects).toEqual([{ hostId: "local", path: "/w", label: "From list" }, { hostId: "local", path: "/named", label: "Other" }]);
    expect(m.projectLabels.get("local\u0000/named")).toBe("Row name");
    expect(m.projectLabels.get("local\u0000/w")).toBe("From list");
    expect(m.projectLabels.has("local\u0000/gone")).toBe(false);
    // A change of a chat's project asks for the projects again.
    projects = [{ path: "/w", label: "Renamed" }];
    const before = calls;
    h.engine.holdArchived("local", "b", true);
    await settle();
    expect(calls).toBe(before);
    await h.client.setQueryData(["sessions", "local"], { hostId: "local", sessions: [chat("b", { workspace_path: "/new" })] });
    await settle();
    expect(calls).toBe(before + 1);
    expect(h.engine.store.getState().projectLabels.get("local\u0000/w")).toBe("Renamed");
    h.engine.stop();
  });
});

describe("status subscriptions", () => {
  it("follow the open chat, skip archived chats and survive a disconnect", async () => {
    const h = harness({
      local: async () => [chat("a"), chat("b", { hidden_at: 5 }), chat("c", { archived: true }), chat("d", { workspace_hidden_at: 500 })],
    });
    h.engine.setHosts([h.host("local")]);
    await settle();
    const id = (s: string) => `fleet:${tag} local ${s}`;
    expect(h.of("session.attach")).toEqual([id("a")]);
    expect(h.requests.find((r) => r.method === "session.attach")?.params).toEqual({
      subscription_id: id("a"), session_id: "a", level: "status", since_seq: 10,
    });
    const rows = h.engine.store.getState();
    expect(rows.fleetRows.map((r) => r.sessionId)).toEqual(["a"]);
    expect(rows.archivedRows.map((r) => r.sessionId).sort()).toEqual(["b", "d"]);

    // A newer sequence seen on the subscription wins over the list's.
    h.send("event", { subscription_id: id("a"), seq: 50, event: { seq: 50, payload: { type: "turn_started", turn_id: "t" } } });
    expect(h.engine.store.getState().fleetRows[0]?.state).toBe("running");

    h.engine.setOpen({ hostId: "local", sessionId: "a", visible: true });
    expect(h.of("session.detach")).toEqual([id("a")]);
    h.engine.setOpen({ hostId: "local", sessionId: "zz", visible: true });
    expect(h.of("session.attach")).toEqual([id("a"), id("a")]);
    expect(h.requests.filter((r) => r.method === "session.attach")[1]?.params.since_seq).toBe(50);

    h.engine.setHosts([h.host("local", false)]);
    await settle();
    expect(h.of("session.detach")).toHaveLength(1);
    expect(h.engine.store.getState().fleetRows.map((r) => [r.sessionId, r.hostUp])).toEqual([["a", false]]);
    h.engine.setHosts([h.host("local")]);
    await settle();
    expect(h.of("session.attach")).toHaveLength(2);
    h.engine.stop();
    expect(h.of("session.detach")).toEqual([id("a"), id("a")]);
  });

  it("a notice of dropped events fetches the lists again and re-attaches from the seen sequence", async () => {
    const h = harness({ local: async () => [chat("a"), chat("b", { archived: true })] });
    h.engine.setHosts([h.host("local")]);
    await settle();
    const id = (s: string) => `fleet:${tag} local ${s}`;
    h.send("event", { subscription_id: id("a"), seq: 50, event: { seq: 50, payload: { type: "turn_started", turn_id: "t" } } });
    const passes = h.passTimes.length;
    h.send("gateway.events_dropped", { events: 3 }, "");
    await settle();
    expect(h.passTimes.length).toBe(passes + 1);
    expect(h.of("session.attach")).toEqual([id("a"), id("a")]);
    expect(h.requests.filter((r) => r.method === "session.attach")[1]?.params.since_seq).toBe(50);
    expect(h.of("session.detach")).toEqual([]);
    h.engine.stop();
  });

  it("a chat marked read re-attaches from the read sequence; a lower one never takes it back", async () => {
    const h = harness({ local: async () => [chat("a")] });
    running.engine = h.engine;
    h.engine.setHosts([h.host("local")]);
    await settle();
    markRead("local", "a", 42);
    h.engine.observe("local", "a", 7);
    expect(h.engine.observedSeq("local", "a")).toBe(42);
    h.engine.setOpen({ hostId: "local", sessionId: "a", visible: true });
    h.engine.setOpen({ hostId: "local", sessionId: "zz", visible: true });
    expect(h.requests.filter((r) => r.method === "session.attach").map((r) => r.params.since_seq)).toEqual([10, 42]);
    h.engine.stop();
    running.engine = null;
  });

  it("a failed attach is tried again on the next pass", async () => {
    const h = harness({ local: async () => [chat("a")] });
    let fail = true;
    const orig = h.engine;
    void orig;
    h.requests.length = 0;
    const engine = new FleetEngine({
      client: createQueryClient(), tag, now: () => Date.now(), subscribe: () => () => {},
      listPass: async () => ({ unchanged: false, sessions: [chat("a")] }),
      sessions: sessionCalls(async (host, method, params) => {
        h.requests.push({ host, method, params: params as Json });
        if (method === "session.attach" && fail) throw new Error("busy");
        return {};
      }),
    });
    engine.setHosts([h.host("local")]);
    await settle();
    expect(engine.heldSubscriptions()).toEqual([]);
    fail = false;
    await vi.advanceTimersByTimeAsync(1000);
    expect(engine.heldSubscriptions()).toEqual(["local\u0000a"]);
    expect(h.of("session.attach")).toHaveLength(2);
    engine.stop();
    h.engine.stop();
  });
});

describe("rows and overlays", () => {
  it("keeps row identity when nothing changed and applies deletes and archive holds", async () => {
    const h = harness({ local: async () => [chat("a"), chat("b")] });
    h.engine.setHosts([h.host("local")]);
    await settle();
    const first = h.engine.store.getState().liveRows;
    expect(first[0]?.hostLabel).toBe("This machine");
    await vi.advanceTimersByTimeAsync(1000);
    const again = h.engine.store.getState().liveRows;
    expect(again).toBe(first);
    const release = h.engine.holdArchived("local", "a", true);
    expect(h.engine.store.getState().archivedRows.map((r) => r.sessionId)).toEqual(["a"]);
    release();
    expect(h.engine.store.getState().archivedRows).toEqual([]);
    h.engine.markDeleted("local", "b");
    expect(h.engine.store.getState().liveRows.map((r) => r.sessionId)).toEqual(["a"]);
    h.engine.stop();
  });
});

describe("starting a chat", () => {
  it("shows a stand-in at once and leaves a real idle chat when the prompt fails", async () => {
    let sessions = [chat("a")];
    const h = harness({ local: async () => sessions });
    h.engine.setHosts([h.host("local")]);
    await settle();
    h.failPrompt();
    const started = h.engine.startChat("local", "new-chat", { workspace_path: "/p", title: "", content: [{ type: "text", text: "hi" }] });
    expect(h.engine.store.getState().sidebarRows[0]).toMatchObject({ pending: true, state: "running", workspacePath: "/p" });
    const { session, prompted } = await started;
    expect(h.requests.find((r) => r.method === "session.create")?.params).toEqual({ workspace_path: "/p", title: "" });
    sessions = [chat("a"), { ...session }];
    await expect(prompted).rejects.toThrow("agent is gone");
    await vi.advanceTimersByTimeAsync(1000);
    const s = h.engine.store.getState();
    expect(s.pendingConversations.entries).toEqual([]);
    expect(s.sidebarRows.find((r) => r.sessionId === "new1")).toMatchObject({ pending: false, state: "idle" });
    h.engine.stop();
  });
});

describe("subscription tag", () => {
  it.each([
    { stored: "0a1b2c3d", want: "0a1b2c3d" },
    { stored: "0A1B2C3D", want: "deadbeef" },
    { stored: "short", want: "deadbeef" },
    { stored: null, want: "deadbeef" },
  ])("stored $stored gives $want", ({ stored, want }) => {
    const map = new Map<string, string>();
    if (stored !== null) map.set("k", stored);
    const storage = { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
    expect(subscriptionTag(storage, () => "deadbeef-0000-4000-8000-000000000000", "k")).toBe(want);
    expect(map.get("k")).toBe(want);
  });

  it("is empty when storage fails", () => {
    const storage = { getItem: () => { throw new Error("denied"); }, setItem: () => {} };
    expect(subscriptionTag(storage, () => "x", "k")).toBe("");
  });
});

describe("a chat's shown title", () => {
  // A gateway's title may be megabytes long; what is shown is its start, cut with "…".
  const long = "x".repeat(maxShownTitle);
  it.each([
    ["a short title", "  Fix login  ", "Fix login"],
    ["an empty title", "   ", "New chat"],
    ["a title of the shown length", long, long],
    ["a longer title", `${long}y`.repeat(1000), `${long}…`],
    ["a cut that would split a character", `${"x".repeat(maxShownTitle - 1)}😀tail`, `${"x".repeat(maxShownTitle - 1)}…`],
  ])("%s", (_name, title, shown) => expect(chatTitle(title)).toBe(shown));
});
