import { describe, expect, it } from "vitest";
import { checkoutRecords } from "./worktrees";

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
