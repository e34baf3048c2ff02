import { describe, expect, it } from "vitest";
import type { TimelineEntry } from "../../model/timeline";
import { changesEntry, changesView, entryBadge, goalView, peers } from "./details";
import { diffFiles } from "../../../gateway/api/reviews";
import { checkoutRecords } from "../../../gateway/api/worktrees";

// An entry made from what the gateway's readers give.
const entryOf = (r: Record<string, unknown>, files: unknown[] | null, error: string | null) =>
  changesEntry(checkoutRecords([r])[0]!, files && diffFiles(files), error);


const diff = (adds: number) => `--- a/f\n+++ b/f\n@@ -1 +1 @@\n${"+x\n".repeat(adds)}-y\n`;

describe("changes of a chat's checkouts", () => {
  it("the chat's own checkout comes first and opens; quiet ones go last; the header counts files and uncommitted work", () => {
    const entries = [
      entryOf({ checkout: "/w/other", branch: "b", base_ref: "main", landed: "open", ahead: 2 }, [], null),
      entryOf({ checkout: "/w/feat", branch: "feat", base_ref: "main", dirty: true, landed: "open", ahead: 0 }, [{ path: "src/a.ts", unified: diff(3), status: "M" }], null),
      entryOf({ checkout: "/w/app", branch: "main", base_ref: "main" }, [], null),
      entryOf({ checkout: "/w/broken", branch: "x", base_ref: "main" }, null, "not a git repo"),
    ];
    const v = changesView(entries, "/w/feat", "feat");
    expect(v.entries.map((e) => e.name)).toEqual(["feat", "x", "b"]);
    expect(v.ownOpen).toBe(true);
    expect(v.header).toEqual({ text: "1 file not in main yet, uncommitted", tone: "plain" });
    expect(v.entries[0]?.files?.[0]).toMatchObject({ added: 3, removed: 1 });
  });

  it.each([
    // A folder outside any repository has no checkout: it is not called clean.
    [[], "This folder isn’t a git repository", "plain"],
    // Only the base branch, nothing changed: clean.
    [[entryOf({ checkout: "/w/app", branch: "main", base_ref: "origin/main" }, [], null)], "Clean: nothing left to land in origin/main", "clean"],
    [[entryOf({ checkout: "/w/a", branch: "a", base_ref: "main" }, null, "boom"), entryOf({ checkout: "/w/b", branch: "b", base_ref: "dev" }, null, "boom")],
      "Couldn’t read 2 branches", "error"],
    // The base branch whose diff failed is not clean.
    [[entryOf({ checkout: "/w/app", branch: "main", base_ref: "main" }, null, "boom")], "Couldn’t read 1 branch", "error"],
    [[entryOf({ checkout: "/w/a", branch: "a", base_ref: "main", dirty: true }, [{ path: "x", unified: diff(1) }], null),
      entryOf({ checkout: "/w/b", branch: "b", base_ref: "dev" }, [{ path: "y", unified: diff(1) }, { path: "z", unified: diff(1) }], null)],
      "3 files not in the base branch yet, partly uncommitted", "plain"],
  ])("header %#", (entries, text, tone) => expect(changesView(entries, "/w/a", null).header).toEqual({ text, tone }));

  it("badges: merged, uncommitted, N ahead, none for a clean checkout with nothing to land", () => {
    const badge = (c: Record<string, unknown>) => entryBadge(entryOf({ checkout: "/w", ...c }, [], null), "main")?.text ?? null;
    expect([
      badge({ landed: "merged" }), badge({ landed: "nothing", dirty: true }), badge({ landed: "open", ahead: 0 }), badge({ landed: "open", ahead: 1 }),
      badge({ landed: "nothing" }),
    ]).toEqual(["merged", "uncommitted", "uncommitted", "1 ahead", null]);
    expect(entryBadge(entryOf({ checkout: "/w", landed: "open", ahead: 1 }, [], null), "main")?.title).toBe("1 commit not yet in main.");
  });
});

describe("goal, sub-agents and peers", () => {
  it("goal rows", () => {
    const s = (x: string) => x;
    expect(goalView({ objective: "ship it", status: "active", iterations: 0, tokens_used: 12_345, token_budget: 100_000 }, s)).toMatchObject({
      active: true, checked: "not yet", tokens: "12.3k / 100k",
    });
    expect(goalView({ objective: "x", iterations: 1 }, s)?.checked).toBe("1 turn");
    expect(goalView({ objective: "" }, s)).toBeNull();
  });

  it("peers: one per handle, the last 3 messages, newest exchange first", () => {
    const msg = (handle: string, at: number, direction: "in" | "out", text: string): TimelineEntry => ({
      kind: "agent_message", key: `m${at}`, atMs: at, direction, text, report: false,
      from: direction === "in" ? { handle, title: "Other" } : { handle: "me/s0" }, to: direction === "out" ? { handle, title: "Other" } : { handle: "me/s0" },
    });
    const p = peers([msg("m1/a", 1, "out", "1"), msg("m2/b", 2, "in", "x"), msg("m1/a", 3, "in", "2"), msg("m1/a", 4, "out", "3"), msg("m1/a", 5, "in", "4")]);
    expect(p.map((x) => [x.handle, x.sessionId, x.count, x.last.map((m) => m.text)])).toEqual([
      ["m1/a", "a", 4, ["2", "3", "4"]],
      ["m2/b", "b", 1, ["x"]],
    ]);
  });
});
