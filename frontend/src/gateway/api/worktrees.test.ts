import { beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../../testkit/fakeBridge";
import { queryKeys } from "../keys";
import { createQueryClient } from "../queries";
import { checkoutRecords, createWorktree, removeLeftWorktrees } from "./worktrees";

describe("the checkout records of a chat, read once for every screen", () => {
  it.each<[string, unknown, Partial<ReturnType<typeof checkoutRecords>[number]> | null]>([
    ["a full record", { checkout: "/w", branch: "feat", head: "abc", base_ref: "main", landed: "open", ahead: 2, is_worktree: true, dirty: true, repo_root: "/r", last_touched_ms: 5 },
      { checkout: "/w", branch: "feat", base_ref: "main", landed: "open", ahead: 2, is_worktree: true, dirty: true, last_touched_ms: 5 }],
    ["the path named path", { path: "/p", branch: "x" }, { checkout: "/p", branch: "x" }],
    ["the path named worktree_path", { worktree_path: "/q" }, { checkout: "/q", branch: null }],
    ["an empty branch", { checkout: "/w", branch: "" }, { branch: null }],
    ["fields of the wrong kind", { checkout: "/w", ahead: -3, dirty: "yes", base_ref: 4, last_touched_ms: "soon" }, { ahead: 0, dirty: false, base_ref: null, last_touched_ms: 0 }],
    ["no path", { branch: "x" }, null],
    ["an empty path", { checkout: "" }, null],
    ["not a record", "checkout", null],
  ])("%s", (_n, record, want) => {
    const got = checkoutRecords([record]);
    if (want === null) expect(got).toEqual([]);
    else expect(got[0]).toMatchObject(want);
  });
});

describe("worktree changes in the cached lists", () => {
  let fake: FakeBridge;
  beforeEach(() => {
    fake = installFakeBridge({ hosts: ["local"] });
  });
  const left = (...paths: string[]) => paths.map((path) => ({ path, branch: "b", status: "" }));

  it("deleted worktrees leave both lists; one the machine refused stays", async () => {
    const client = createQueryClient();
    for (const key of [queryKeys.hiddenWorktrees("local", "/p"), queryKeys.unattachedWorktrees("local", "/p")]) {
      client.setQueryData(key, left("/p/a", "/p/b", "/p/c"));
    }
    fake.gateway.on("local", "worktree.remove", (p) => {
      if (p.path === "/p/b") throw { type: "rpc", code: -1, message: "dirty" };
      return {};
    });
    const results = await removeLeftWorktrees(client, "local", "/p", left("/p/a", "/p/b"), false);
    expect(results.map((r) => r.status)).toEqual(["fulfilled", "rejected"]);
    for (const key of [queryKeys.hiddenWorktrees("local", "/p"), queryKeys.unattachedWorktrees("local", "/p")]) {
      expect(client.getQueryData(key)).toEqual(left("/p/b", "/p/c"));
    }
  });

  it("a new worktree shows in the project's list, in place of one at its path", async () => {
    const client = createQueryClient();
    const listed = (path: string, branch: string) => ({ id: "", path, branch, base_ref: null, status: "" });
    client.setQueryData(queryKeys.worktrees("local", "/p"), [listed("/p/a", "old"), listed("/p/b", "b")]);
    fake.gateway.on("local", "worktree.create", () => ({ worktree: listed("/p/a", "new") }));
    await createWorktree(client, "local", { workspace_path: "/p", branch: "new" });
    expect(client.getQueryData(queryKeys.worktrees("local", "/p"))).toEqual([listed("/p/b", "b"), listed("/p/a", "new")]);
  });
});
