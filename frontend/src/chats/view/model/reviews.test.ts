import { describe, expect, it } from "vitest";

import { reviewStateWord, reviewTitle } from "./reviews";
import { changesEntry, reviewTarget, staleOnReturn, workMarkStep } from "./details";
import { diffFiles } from "../../../gateway/api/reviews";
import { checkoutRecords } from "../../../gateway/api/worktrees";

// An entry made from what the gateway's readers give.
const entryOf = (r: Record<string, unknown>, files: unknown[] | null, error: string | null) =>
  changesEntry(checkoutRecords([r])[0]!, files && diffFiles(files), error);

const file = (path: string, unified = "@@ -1 +1 @@\n-a\n+b\n") => ({ path, unified, status: "M" });
const entry = (checkout: string, branch: string | null, files: unknown[]) => entryOf({ checkout, branch, base_ref: "main" }, files, null);

describe("reviewing a chat's changes", () => {
  const entries = [entry("/r", "main", [file("a")]), entry("/r/wt", "feat", [file("b")]), entry("/r/empty", "bare", [file("c", "")])];
  it.each([
    ["the entry on the requested branch", { branch: "feat", workspacePath: "/r" }, "/r/wt"],
    ["else the one in the requested folder", { branch: "gone", workspacePath: "/r" }, "/r"],
    ["without a branch, the folder", { branch: null, workspacePath: "/r/wt" }, "/r/wt"],
    ["not an entry whose files have no diff", { branch: "bare", workspacePath: "/nowhere" }, undefined],
  ])("%s", (_n, request, want) => {
    expect(reviewTarget(entries, request)?.checkout).toBe(want);
  });

  it.each([
    [{ archived: true, state: "running" }, "archived"],
    [{ archived: false, state: "running" }, "reviewing"],
    [{ archived: false, state: "requires_action" }, "waiting"],
    [{ archived: false, state: "idle" }, "done"],
  ])("a review %j reads %s", (r, want) => expect(reviewStateWord(r)).toBe(want));

  it.each([
    ["Review: the form", true, "Reviewing the form"],
    ["The form", true, "Reviewing The form"],
    ["Review: kept", false, "Review: kept"],
  ])("title %s (the reviewed chat: %s)", (title, origin, want) => expect(reviewTitle(title, origin)).toBe(want));

  it.each([
    ["no mark yet", undefined, null, { record: null, refresh: false }],
    ["the first mark is only recorded", undefined, 4, { record: 4, refresh: false }],
    ["a higher mark refreshes", 4, 5, { record: 5, refresh: true }],
    ["the same mark does nothing", 5, 5, { record: null, refresh: false }],
    ["a lower mark does nothing", 5, 3, { record: null, refresh: false }],
  ])("work mark: %s", (_n, last, mark, want) => expect(workMarkStep(last, mark)).toEqual(want));

  it.each([
    [0, 100_000, false], [80_000, 95_000, false], [80_000, 95_001, true],
  ])("changes fetched at %i, back at %i: refetched %s", (at, now, want) => expect(staleOnReturn(at, now)).toBe(want));
});
