import { describe, expect, it } from "vitest";
import { bulkPlan, cleanupRows, countLabel, outcomeLines, removalTexts, singlePlan, worktreeDirty } from "./worktrees";

const wt = (branch: string, status = "clean") => ({ path: `/r/.wt/${branch}`, branch, status });
const hidden = [wt("free"), wt("dirty", "dirty"), wt("used"), wt("HEAD", "missing")];
const unattached = [wt("free"), wt("dirty", "dirty"), wt("HEAD", "missing")];

describe("worktree cleanup", () => {
  it.each([
    { name: "unattached ones may go, one a chat uses may not", unattached, offline: false, blocked: [null, null, "In use by a visible or running chat", null] },
    { name: "before the unattached list", unattached: null, offline: false, blocked: Array(4).fill("Cleanup eligibility unavailable") },
    { name: "offline", unattached, offline: true, blocked: Array(4).fill("Machine offline") },
  ])("$name", ({ unattached: u, offline, blocked }) => {
    expect(cleanupRows(hidden, u, offline).map((r) => r.blocked)).toEqual(blocked);
  });

  it("reads branches and states as the user sees them", () => {
    const rows = cleanupRows(hidden, unattached, false);
    expect(rows.map((r) => [r.branchText, r.statusText])).toEqual([
      ["free", "Clean"], ["dirty", "Uncommitted changes"], ["used", "Clean"], ["Detached HEAD", "Directory missing"],
    ]);
  });

  it.each([
    [null, false, "Worktree count unavailable"],
    [1, false, "1 worktree associated with hidden conversations"],
    [3, true, "3 worktrees associated with hidden conversations · Machine offline; last known count"],
  ])("count %s (offline %s) reads %s", (n, offline, want) => expect(countLabel(n, offline)).toBe(want));

  it("a bulk delete leaves out the ones in use and skips uncommitted changes; one by its own button uses force", () => {
    const rows = cleanupRows(hidden, unattached, false);
    const bulk = bulkPlan(rows);
    expect(bulk.rows.map((r) => r.branch)).toEqual(["free", "HEAD"]);
    expect([bulk.force, bulk.skipped]).toEqual([false, 1]);
    expect(removalTexts(bulk)).toEqual({
      title: "Delete 2 worktrees?",
      lines: [
        "/r/.wt/free", "/r/.wt/HEAD",
        "The worktree directories will be removed. Branches and committed work are kept; its chat re-creates the worktree from the branch on its next prompt. " +
          "Detached commits will be saved on a palvenor/saved-worktree-… branch. 1 worktrees with uncommitted changes will be skipped.",
      ],
      action: "Delete worktrees",
    });
    const one = singlePlan(rows[1]!);
    expect(removalTexts(one)).toEqual({
      title: "Discard changes and delete worktree?",
      lines: ["/r/.wt/dirty", "Uncommitted changes will be permanently discarded. Branches and committed work are kept; its chat re-creates the worktree from the branch on its next prompt."],
      action: "Discard changes and delete",
    });
  });

  it("the outcome names what went, what was skipped and each failure", () => {
    expect(outcomeLines(1, 2, [{ branch: "x", error: "busy" }])).toEqual(["Deleted 1 worktree. Branches kept.", "Skipped 2 with uncommitted changes.", "x: busy"]);
    expect(outcomeLines(0, 0, [])).toEqual([]);
  });
});

describe("whether a worktree has uncommitted changes", () => {
  it.each([
    ["listed dirty, no record", "dirty", null, true],
    ["listed clean, its chat's record dirty", "", { dirty: true }, true],
    ["listed dirty, its chat's record clean", "dirty", { dirty: false }, true],
    ["listed clean, record clean", "", { dirty: false }, false],
    ["missing, no record", "missing", null, false],
  ])("%s", (_n, status, record, want) => expect(worktreeDirty({ status }, record)).toBe(want));
});
