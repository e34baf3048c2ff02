import { describe, expect, it } from "vitest";
import { baseChat, chatsIn, checkoutsOf, mergeMessage, projectsOf, reviewChat, sendTitle, type ScreenChat } from "./screen";
import { withCreated } from "../../../gateway/api/worktrees";

const chat = (sessionId: string, workspacePath: string, branch: string | null, lastActivityMs: number, extra: Partial<ScreenChat> = {}): ScreenChat => ({
  hostId: "h", sessionId, title: sessionId, workspacePath, workspaceLabel: null, branch, parent: null, lastActivityMs, ...extra,
});
const repo = "/r";
const wt = { path: "/r/.wt/x", branch: "x", base_ref: "main", status: "" };

describe("the worktrees screen's model", () => {
  it("lists one project per folder, labelled, newest activity first", () => {
    const chats = [chat("a", "/r", null, 1), chat("b", "/s", null, 5, { workspaceLabel: "Site" }), chat("c", "/r", null, 9), chat("d", "", null, 99)];
    expect(projectsOf(chats)).toEqual([
      { path: "/r", label: "r", lastActivityMs: 9 },
      { path: "/s", label: "Site", lastActivityMs: 5 },
    ]);
  });

  it("finds the chats of a worktree by its folder or by its branch in the repository, children hidden", () => {
    const chats = [
      chat("in", wt.path, "x", 1), chat("onBranch", repo, "x", 3), chat("other", repo, "y", 9),
      chat("child", wt.path, "x", 20, { parent: { session_id: "in" } }), chat("orphan", wt.path, "x", 2, { parent: { session_id: "gone" } }),
    ];
    expect(chatsIn(chats, repo, wt).map((c) => c.sessionId)).toEqual(["onBranch", "orphan", "in"]);
  });

  it("a review goes to the newest chat in the worktree before a newer one in the repository", () => {
    const chats = [chat("repoNew", repo, "x", 9), chat("wtOld", wt.path, "x", 1)];
    expect(reviewChat(chats, repo, "x", wt.path)?.sessionId).toBe("wtOld");
    expect(reviewChat(chats, repo, "x", null)?.sessionId).toBe("repoNew");
    expect(reviewChat(chats, repo, "z", null)).toBeNull();
  });

  it("the base chat works in the repository on no worktree's branch", () => {
    expect(baseChat([chat("b", repo, "x", 9), chat("a", repo, null, 1), chat("m", repo, "main", 5)], repo, [wt])?.sessionId).toBe("m");
  });

  it("matches checkout records to worktrees by path, else by branch, and finds the base", () => {
    const rec = (checkout: string, branch: string | null, is_worktree: boolean, repo_root: string | null, ahead = 0) => ({ checkout, branch, is_worktree, repo_root, dirty: false, ahead });
    const records = [rec(repo, "main", false, repo), rec("/elsewhere", "x", true, "/elsewhere", 5), rec("/r/.wt/moved", "x", true, repo, 2)];
    const m = checkoutsOf(records, repo, [wt]);
    expect(m.base?.checkout).toBe(repo);
    expect(m.of(wt)?.ahead).toBe(2);
    expect(checkoutsOf([rec(wt.path, "x", true, wt.path, 7), ...records], repo, [wt]).of(wt)?.ahead).toBe(7);
  });

  it("a created worktree replaces one at its path", () => {
    expect(withCreated([wt, { ...wt, path: "/o" }], { ...wt, branch: "new" }).map((w) => [w.path, w.branch])).toEqual([["/o", "x"], [wt.path, "new"]]);
  });

  it.each([
    [{ type: "merged", commit: "0123456789abcdef" }, "Merged into main — commit 0123456789ab.", null],
    [{ type: "conflicts", files: ["a"] }, "Merge conflicts in 1 file — resolve via a terminal in the worktree, then merge again. (No in-app conflict editor in v1.)", "cd /w && git status"],
  ] as const)("merge outcome %j", (outcome, text, command) => {
    const m = mergeMessage(outcome.type === "merged" ? outcome : { type: "conflicts", files: [...outcome.files] }, "main", "/w");
    expect([m.text, m.command]).toEqual([text, command]);
  });

  it.each([[1, "Login", "Send 1 comment to Login as one message"], [3, "", "Send 3 comments to the chat as one message"]] as const)(
    "send title for %i comments", (n, title, want) => expect(sendTitle(n, title)).toBe(want),
  );
});
