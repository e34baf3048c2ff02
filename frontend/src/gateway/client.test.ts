import { beforeEach, describe, expect, it, vi } from "vitest";
import { errorText } from "./model/errors";
import { usageSummary } from "./api/usage";
import { installFakeBridge, type FakeBridge } from "../../testkit/fakeBridge";

let fake: FakeBridge;
const unknownParam = (p: string) => ({ type: "rpc", code: -32602, message: `unknown field \`${p}\`, expected one of ...` });

async function fresh() {
  vi.resetModules();
  const client = await import("./client");
  const queries = await import("./queries");
  const sessions = await import("./sessions");
  const keys = await import("./keys");
  const { agentApi } = await import("./api/agents");
  const { collabApi } = await import("./api/collab");
  const { attachSession, restartSession } = await import("./api/sessions");
  const { skillApi } = await import("./api/skills");
  const { workspaceApi } = await import("./api/workspaces");
  const { worktreeApi } = await import("./api/worktrees");
  return { ...client, ...queries, ...sessions, ...keys, agentApi, collabApi, attachSession, restartSession, skillApi, workspaceApi, worktreeApi };
}

beforeEach(() => {
  fake = installFakeBridge({ hosts: ["local", "p2p:old"] });
});

describe("vantrel.models without fresh", () => {
  it("an older gateway gets one failed and one plain call, and no fresh afterwards", async () => {
    const { agentApi } = await fresh();
    fake.gateway.on("p2p:old", "vantrel.models", (p) => {
      if ("fresh" in p) throw { type: "rpc", code: -32602, message: "unknown field `fresh`" };
      return { models: ["m1"] };
    });
    expect(await agentApi.models("p2p:old", { vantrel: "x" }, true)).toEqual({ models: ["m1"] });
    expect(await agentApi.models("p2p:old", { vantrel: "x" }, true)).toEqual({ models: ["m1"] });
    expect(fake.gateway.requests("vantrel.models").map((r) => r.params)).toEqual([
      { vantrel: "x", fresh: true },
      { vantrel: "x" },
      { vantrel: "x" },
    ]);
  });

  it.each([
    ["another parameter", unknownParam("workspace_path")],
    ["a timeout", { type: "timeout", host_id: "local", ms: 8000 }],
  ])("%s is passed on without a retry", async (_n, error) => {
    const { agentApi } = await fresh();
    fake.gateway.failNext("local", "vantrel.models", error);
    fake.gateway.on("local", "vantrel.models", () => ({ models: [] }));
    await expect(agentApi.models("local", { vantrel: "x" }, true)).rejects.toEqual(error);
    expect(fake.gateway.requests("vantrel.models")).toHaveLength(1);
  });

  it("the family gives empty defaults when the method is unknown", async () => {
    const { families } = await fresh();
    expect(await families.vantrelModels("local", "x").queryFn()).toEqual({ models: [], default_model: null, default_effort: null });
  });
});

describe("session.attach without tail_items", () => {
  const cases = [
    { name: "retried once without tail_items", params: { session_id: "s", tail_items: 50 }, calls: 2, ok: true },
    { name: "not retried when the params had none", params: { session_id: "s" }, calls: 1, ok: false },
  ];
  it.each(cases)("$name", async ({ params, calls, ok }) => {
    const { attachSession } = await fresh();
    fake.gateway.on("local", "session.attach", (p) => {
      if ("tail_items" in p || !("tail_items" in params)) throw unknownParam("tail_items");
      return { subscription_id: "sub-1" };
    });
    const result = attachSession("local", params);
    if (ok) await expect(result).resolves.toBe("sub-1");
    else await expect(result).rejects.toMatchObject({ code: -32602 });
    expect(fake.gateway.requests("session.attach")).toHaveLength(calls);
    if (ok) {
      await attachSession("local", params);
      expect(fake.gateway.requests("session.attach").at(-2)!.params).toHaveProperty("tail_items");
    }
  });
});

describe("session list long poll", () => {
  it("uses a cursor with the same hidden flag, then waits on the gateway", async () => {
    const { fetchSessionListPass } = await fresh();
    fake.gateway.on("local", "session.list", (p) =>
      p.since_version === 4 ? { unchanged: true } : { sessions: [{ id: "a" }], list_version: 4 },
    );
    const first = await fetchSessionListPass("local", undefined, false);
    expect(first).toEqual({ unchanged: false, sessions: [{ id: "a" }], cursor: { version: 4, hidden: false } });
    const cursor = first.unchanged ? undefined : first.cursor;
    expect(await fetchSessionListPass("local", cursor, false)).toEqual({ unchanged: true });
    await fetchSessionListPass("local", cursor, true);
    expect(fake.gateway.requests("session.list").map((r) => r.params)).toEqual([
      { include_hidden: false },
      { since_version: 4, wait_ms: 20000, include_hidden: false },
      { include_hidden: true },
    ]);
  });

  it("a host that rejects the long poll never gets one again and still gets its list", async () => {
    const { fetchSessionListPass, noLongPollHosts } = await fresh();
    fake.gateway.on("p2p:old", "session.list", (p) => {
      if (Object.keys(p).length > 0) throw unknownParam("since_version");
      return { sessions: [{ id: "b" }] };
    });
    const pass = await fetchSessionListPass("p2p:old", { version: 2, hidden: false }, false);
    expect(pass).toEqual({ unchanged: false, sessions: [{ id: "b" }] });
    expect(noLongPollHosts.has("p2p:old")).toBe(true);
    await fetchSessionListPass("p2p:old", { version: 2, hidden: false }, false);
    expect(fake.gateway.requests("session.list").map((r) => r.params)).toEqual([
      { since_version: 2, wait_ms: 20000, include_hidden: false },
      {},
      {},
    ]);
  });

  it("other errors are passed on", async () => {
    const { fetchSessionListPass } = await fresh();
    fake.gateway.failNext("local", "session.list", { type: "transport", message: "pipe closed" });
    await expect(fetchSessionListPass("local", undefined, false)).rejects.toEqual({ type: "transport", message: "pipe closed" });
  });
});

describe("typed calls", () => {
  it("an empty list for worktrees when the answer has none", async () => {
    const { worktreeApi } = await fresh();
    fake.gateway.on("local", "worktree.list", () => ({}));
    expect(await worktreeApi.list("local", { workspace_path: "/p" })).toEqual([]);
  });

  type Client = Awaited<ReturnType<typeof fresh>>;
  const malformed: Array<[string, string, unknown, (c: Client) => Promise<unknown>, string]> = [
    ["a text for an object", "collab.settings", "ok", (c) => c.collabApi.settings("local"), "the answer is text, expected an object"],
    ["a list for an object", "skills.list", [1, 2], (c) => c.skillApi.list("local"), "the answer is a list, expected an object"],
    ["a session without its id", "session.restart", { session: { state: "idle" } }, (c) => c.restartSession("local", { session_id: "s" }), "session.id is nothing, expected text"],
    ["a numeric session id", "session.restart", { session: { id: 7 } }, (c) => c.restartSession("local", { session_id: "s" }), "session.id is a number, expected text"],
    ["no session at all", "session.restart", {}, (c) => c.restartSession("local", { session_id: "s" }), "session is nothing, expected an object"],
    ["a text for a list", "vantrel.status", { vantrels: "claude" }, (c) => c.agentApi.status("local"), "vantrels is text, expected a list"],
    ["an object for a list", "session.list", { sessions: { a: 1 } }, (c) => c.fetchSessionListPass("local", undefined, false), "sessions is an object, expected a list"],
    ["a null subscription", "session.attach", { subscription_id: null }, (c) => c.attachSession("local", {}), "subscription_id is null, expected text"],
    ["a text for a flag", "skills.commit", { applied: "yes" }, (c) => c.skillApi.commit("local", "s", "h", 1), "applied is text, expected true or false"],
    ["a number for a reply", "agents.list", 42, (c) => c.agentApi.list("local"), "the answer is a number, expected an object"],
  ];
  it.each(malformed)("refuses %s with a line naming the method and the part", async (_n, method, answer, call, detail) => {
    const c = await fresh();
    fake.gateway.on("local", method, () => answer);
    const err: unknown = await call(c).then(() => null, (e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
    expect(errorText(err)).toBe(`The gateway's answer to ${method} is malformed: ${detail}`);
  });

  it("reads an empty answer as an empty result, a missing list as empty, and leaves out entries that do not fit", async () => {
    const { agentApi, collabApi, workspaceApi, fetchSessionListPass, agentIcons } = await fresh();
    fake.gateway.on("local", "collab.settings", () => null);
    fake.gateway.on("local", "workspace.list", () => ({}));
    fake.gateway.on("local", "session.list", () => ({ sessions: [{ id: "a" }, { title: "no id" }, 5, { id: "b", state: 3 }] }));
    fake.gateway.on("local", "agents.list", () => ({ agents: [{ id: "x", icon_light: "L" }, { display_name: "no id" }, null], default_agent_id: "x" }));
    expect(await collabApi.settings("local")).toEqual({});
    expect(await workspaceApi.list("local")).toEqual([]);
    const pass = await fetchSessionListPass("local", undefined, false);
    expect(pass.unchanged ? [] : pass.sessions.map((s) => [s.id, s.state])).toEqual([["a", undefined], ["b", undefined]]);
    const agents = await agentApi.list("local");
    expect(agents.agents.map((a) => a.id)).toEqual(["x"]);
    expect(agents.default_agent_id).toBe("x");
    expect(agentIcons.get("local", "x")).toEqual({ icon_light: "L", icon_dark: null });
  });

  it("passes an answer without a fixed shape (usage rows as a bare list) on to its reader", async () => {
    const { families } = await fresh();
    fake.gateway.on("local", "usage.summary", () => [{ day_ms: 1, agent_id: "x", tokens: 5 }]);
    const answer = await families.usageSummary("local", ["day", "agent"], 0, 0).queryFn();
    expect(usageSummary(answer).rows.map((r) => [r.agent_id, r.tokens])).toEqual([["x", 5]]);
  });

  it("makes app- request ids, UUIDs also without the browser's generator", async () => {
    const { makeRequestId } = await fresh();
    expect(makeRequestId()).toMatch(/^app-[0-9a-f-]{36}$/);
    const own = Object.getOwnPropertyDescriptor(globalThis.crypto, "randomUUID");
    Object.defineProperty(globalThis.crypto, "randomUUID", { value: undefined, configurable: true });
    try {
      expect(makeRequestId()).toMatch(/^app-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    } finally {
      if (own) Object.defineProperty(globalThis.crypto, "randomUUID", own);
      else delete (globalThis.crypto as { randomUUID?: unknown }).randomUUID;
    }
  });
});

describe("query families", () => {
  it("retries only timeouts, at most twice", async () => {
    const { timeoutRetry } = await fresh();
    const t = { type: "timeout", host_id: "local", ms: 8000 };
    expect([0, 1, 2].map((n) => timeoutRetry(n, t))).toEqual([true, true, false]);
    expect(timeoutRetry(0, { type: "not_connected", host_id: "local" })).toBe(false);
  });

  it("a usage result without usage keeps the old numbers and shows the new detail", async () => {
    const { families, createQueryClient } = await fresh();
    const client = createQueryClient();
    const replies: unknown[] = [
      { usage: { session_used_pct: 40 }, detail: "ok" },
      { detail: "rate limited" },
      {},
    ];
    fake.gateway.on("local", "vantrel.usage", () => replies.shift());
    const fam = families.vantrelUsage(client, "local", "claude");
    for (const _ of [1, 2, 3]) await client.fetchQuery({ ...fam, staleTime: 0 });
    const usage = { session_used_pct: 40, session_resets_at_ms: null, weekly_used_pct: null, weekly_resets_at_ms: null, monthly_used_pct: null, monthly_resets_at_ms: null };
    const want = [{ usage, detail: "The account didn't answer.", checked_at_ms: null }];
    expect([client.getQueryData(fam.queryKey)]).toEqual(want);
  });

  // The options' collaboration tab and any other reader share this entry: it holds the machine's
  // identity as read once, with text fields and a named machine only.
  it.each([
    ["the local entry", [{ local: false, machine: "b", machine_name: "B" }, { local: true, machine: "a", machine_name: "A" }], { machine: "a", machine_name: "A" }],
    ["a local entry without a machine", [{ local: true, machine: "", machine_name: "A" }], null],
    ["fields of the wrong type", [{ local: true, machine: "a", machine_name: 7 }], { machine: "a", machine_name: "" }],
    ["no local entry", [{ local: false, machine: "b", machine_name: "B" }], null],
  ])("the machine's identity: %s", async (_name, agents, want) => {
    const { families } = await fresh();
    fake.gateway.on("local", "collab.agents", () => ({ agents }));
    expect(await families.collabIdentity("local").queryFn()).toEqual(want);
  });

  it("checkout diffs keep failed entries with their error and unchanged own-base branches, whose base the changes still name", async () => {
    const { families } = await fresh();
    fake.gateway.on("local", "session.checkouts", () => ({
      checkouts: [
        { path: "/a", branch: "main", base_ref: "origin/main" },
        // The gateway names the path `checkout`.
        { checkout: "/b", branch: "feat", base_ref: "main" },
        { path: "/c", branch: "x", base_ref: "main" },
      ],
    }));
    fake.gateway.on("local", "worktree.diff", (p) => {
      if (p.worktree_path === "/c") throw { type: "rpc", code: -1, message: "not a git repo" };
      return { files: p.worktree_path === "/b" ? [{ path: "f" }] : [] };
    });
    const got = await families.sessionCheckoutDiffs("local", "s").queryFn();
    expect(got.map((d) => [d.checkout.checkout, d.files?.length ?? null, d.error ?? null])).toEqual([
      ["/a", 0, null],
      ["/b", 1, null],
      ["/c", null, "not a git repo"],
    ]);
    // The clean base branch stays with its base: the changes call it clean, not "no git repository".
    expect(got[0]!.checkout).toMatchObject({ branch: "main", base_ref: "origin/main" });
  });
});

describe("optimistic session changes", () => {
  it("a refused change restores the cached values and fails with the gateway's error", async () => {
    const { createQueryClient, changeSessions, queryKeys } = await fresh();
    const client = createQueryClient();
    client.setQueryData(queryKeys.sessions("local"), { hostId: "local", sessions: [{ id: "a", title: "Old" }, { id: "b", title: "B" }] });
    const refusal = { type: "rpc", code: -32000, message: "read-only" };
    let during: unknown;
    await expect(
      changeSessions(client, "local", (s) => s.id === "a", { title: "New" }, async () => {
        during = client.getQueryData(queryKeys.sessions("local"));
        throw refusal;
      }),
    ).rejects.toBe(refusal);
    expect(during).toEqual({ hostId: "local", sessions: [{ id: "a", title: "New" }, { id: "b", title: "B" }] });
    expect(client.getQueryData(queryKeys.sessions("local"))).toEqual({ hostId: "local", sessions: [{ id: "a", title: "Old" }, { id: "b", title: "B" }] });
  });

  it("a success is applied again over a list fetched meanwhile", async () => {
    const { createQueryClient, changeSessions, queryKeys } = await fresh();
    const client = createQueryClient();
    client.setQueryData(queryKeys.sessions("local"), { hostId: "local", sessions: [{ id: "a", pinned_at: null }] });
    await changeSessions(client, "local", () => true, { pinned_at: 5 }, async () => {
      client.setQueryData(queryKeys.sessions("local"), { hostId: "local", sessions: [{ id: "a", pinned_at: null }] });
    });
    expect(client.getQueryData(queryKeys.sessions("local"))).toEqual({ hostId: "local", sessions: [{ id: "a", pinned_at: 5 }] });
  });

  it("an accepted prompt marks the session running", async () => {
    const { createQueryClient, promptAccepted, queryKeys } = await fresh();
    const client = createQueryClient();
    client.setQueryData(queryKeys.sessions("local"), { hostId: "local", sessions: [{ id: "a", state: "idle", last_prompt_ms: 9e15 }] });
    await promptAccepted(client, "local", "a");
    expect(client.getQueryData(queryKeys.sessions("local"))).toEqual({ hostId: "local", sessions: [{ id: "a", state: "running", last_prompt_ms: 9e15 }] });
  });
});

describe("cached session lists", () => {
  it("the stored icons go into the icon cache and back into the records", async () => {
    localStorage.setItem("vgw.cache.sessions.v1", "[]");
    localStorage.setItem(
      "vgw.cache.sessions.v2",
      JSON.stringify({ local: { fetchedAtMs: 7, sessions: [{ id: "a", workspace_path: "/p", created_at_ms: 1, agent_info: { id: "claude" } }], icons: { claude: { icon_light: "L", icon_dark: null } } } }),
    );
    const { cachedSessions, agentIcons } = await fresh();
    const got = cachedSessions("local")!;
    expect(got.fetchedAtMs).toBe(7);
    expect(got.sessions[0]!.agent_info).toEqual({ id: "claude", icon_light: "L", icon_dark: null });
    expect(agentIcons.get("local", "claude")).toEqual({ icon_light: "L", icon_dark: null });
    expect(localStorage.getItem("vgw.cache.sessions.v1")).toBeNull();
    expect(cachedSessions("p2p:none")).toBeNull();
  });
});
