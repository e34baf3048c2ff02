import { beforeEach, describe, expect, it } from "vitest";
import type { QueryClient } from "@tanstack/query-core";
import { installFakeBridge, type FakeBridge } from "../../../testkit/fakeBridge";
import { queryKeys } from "../keys";
import { createQueryClient } from "../queries";
import { setDefaultAgentAccount } from "./agents";
import { saveCollabSettings } from "./collab";
import { setPhoneMuted } from "./push";
import { markReviewed } from "./reviews";
import { addReviewComment, deleteReviewComment } from "./reviewComments";
import { linkMcpServer } from "./skills";
import { changeUsageSettings } from "./usage";

let fake: FakeBridge;
beforeEach(() => {
  fake = installFakeBridge({ hosts: ["local", "p2p:b"] });
});

const phone = (muted: boolean) => ({ device_id: "d1", label: "Phone", platform: "ios", muted, via_account: false });
const queue = (reviewed: number | null) => ({ sessions: [{ session_id: "s", change_seq: 9, reviewed_seq: reviewed }] });
const accounts = (chosen: string) => ({
  accounts: [{ id: "a", kind: "named", name: "A", method: "api_key" }, { id: "b", kind: "named", name: "B", method: "api_key" }],
  default_account: chosen, methods: ["api_key"], single_reason: "", logout_command: null,
});
const comment = (id: string) => ({
  id, session_id: "s", checkout: "/w", path: "a.ts", line_start: 1, line_end: 2, side: "new" as const, excerpt: null, body: "why?", created_at_ms: 0,
});
const limits = (resume: boolean) => ({ continue_at_reset: resume, switch_accounts_on_limit: true });
const collab = (enabled: boolean, children = 8) =>
  ({ enabled, global_access: false, max_children: children, default_workspace: "shared" as const, external: "ask" as const });

interface Case {
  method: string;
  key: ReturnType<typeof queryKeys.reviewQueue>;
  before: unknown;
  shown: unknown;
  change: (client: QueryClient) => Promise<void>;
}

// The list shows the change while the machine is asked, and is as it was when the machine refuses.
describe.each<[string, Case]>([
  ["a chat marked reviewed", {
    method: "session.set_reviewed", key: queryKeys.reviewQueue("local"), before: queue(3), shown: queue(9),
    change: (c) => markReviewed(c, "local", "s", 9),
  }],
  ["a phone muted", {
    method: "push.set_device_muted", key: queryKeys.pushDevices("local"), before: [phone(false)], shown: [phone(true)],
    change: (c) => setPhoneMuted(c, "local", "d1", true),
  }],
  ["a review comment added", {
    method: "review.comment_add", key: queryKeys.reviewComments("local", "s"), before: [comment("c1")], shown: [comment("c1"), comment("pending:1")],
    change: (c) => addReviewComment(c, "local", comment("pending:1")),
  }],
  ["a review comment deleted", {
    method: "review.comment_delete", key: queryKeys.reviewComments("local", "s"), before: [comment("c1"), comment("c2"), comment("c3")],
    shown: [comment("c1"), comment("c3")],
    change: (c) => deleteReviewComment(c, "local", "s", comment("c2")),
  }],
  ["an agent's default account changed", {
    method: "vantrel.accounts_set_default", key: queryKeys.vantrelAccounts("local", "claude"), before: accounts("a"), shown: accounts("b"),
    change: (c) => setDefaultAgentAccount(c, "local", "claude", "b"),
  }],
  ["a usage limit setting changed", {
    method: "usage.set_settings", key: queryKeys.usageSettings("local"), before: limits(false), shown: limits(true),
    change: (c) => changeUsageSettings(c, "local", { continue_at_reset: true }),
  }],
  ["a collaboration setting changed", {
    method: "collab.set_settings", key: queryKeys.collabSettings("local"), before: collab(true), shown: collab(false),
    change: (c) => saveCollabSettings(c, "local", { enabled: false }, () => true),
  }],
])("%s", (_name, c) => {
  it("shows at once and is put back when refused", async () => {
    const client = createQueryClient();
    client.setQueryData(c.key, c.before);
    let seen: unknown;
    fake.gateway.on("local", c.method, () => {
      seen = client.getQueryData(c.key);
      throw { type: "rpc", code: -1, message: "refused" };
    });
    await expect(c.change(client)).rejects.toThrow("refused");
    expect(seen).toEqual(c.shown);
    expect(client.getQueryData(c.key)).toEqual(c.before);
  });
});

it("a muted phone's list is the machine's answer once it takes the change", async () => {
  const client = createQueryClient();
  client.setQueryData(queryKeys.pushDevices("local"), [phone(false)]);
  fake.gateway.on("local", "push.set_device_muted", () => ({ devices: [phone(true), { ...phone(false), device_id: "d2" }] }));
  await setPhoneMuted(client, "local", "d1", true);
  expect(client.getQueryData(queryKeys.pushDevices("local"))).toEqual([phone(true), { ...phone(false), device_id: "d2" }]);
});

describe("a collaboration settings save", () => {
  it("takes the machine's answer, unless a later change was made meanwhile", async () => {
    for (const latest of [true, false]) {
      const client = createQueryClient();
      client.setQueryData(queryKeys.collabSettings("local"), collab(true));
      fake.gateway.on("local", "collab.set_settings", () => ({ ...collab(false), max_children: 4 }));
      await saveCollabSettings(client, "local", { enabled: false }, () => latest);
      expect(client.getQueryData(queryKeys.collabSettings("local"))).toEqual(latest ? collab(false, 4) : collab(false));
    }
  });

  it("refused, puts back only what it changed", async () => {
    const client = createQueryClient();
    const key = queryKeys.collabSettings("local");
    client.setQueryData(key, collab(true));
    fake.gateway.on("local", "collab.set_settings", () => {
      client.setQueryData(key, { ...collab(false), max_children: 3 });
      throw { type: "rpc", code: -1, message: "refused" };
    });
    await expect(saveCollabSettings(client, "local", { enabled: false }, () => true)).rejects.toThrow("refused");
    expect(client.getQueryData(key)).toEqual(collab(true, 3));
  });
});

it("a tool server linked on two machines shows linked on both at once", async () => {
  const client = createQueryClient();
  const servers = (state: string) => ({ agents: [], unsupported: [], servers: [{ name: "fs", server: {}, links: [{ agent: "x", state }] }] });
  for (const h of ["local", "p2p:b"]) client.setQueryData(queryKeys.mcpServers(h), servers("off"));
  const seen: unknown[] = [];
  fake.gateway.on("local", "skills.mcp_link", () => (seen.push(client.getQueryData(queryKeys.mcpServers("p2p:b"))), {}));
  fake.gateway.on("p2p:b", "skills.mcp_link", () => (seen.push(client.getQueryData(queryKeys.mcpServers("local"))), {}));
  await linkMcpServer(client, ["local", "p2p:b"], "fs", "x", true);
  expect(seen).toEqual([servers("linked"), servers("linked")]);
});

it("an added review comment takes the gateway's copy in place of its pending one", async () => {
  const client = createQueryClient();
  client.setQueryData(queryKeys.reviewComments("local", "s"), [comment("c1")]);
  fake.gateway.on("local", "review.comment_add", () => ({ comment: { ...comment("c9"), created_at_ms: 5 } }));
  await addReviewComment(client, "local", comment("pending:1"));
  expect(client.getQueryData(queryKeys.reviewComments("local", "s"))).toEqual([comment("c1"), { ...comment("c9"), created_at_ms: 5 }]);
});
