import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { corpusText } from "./corpus";
import { failNext, gwCalls, openChat } from "./fakeChats";
import { browserSuite } from "./harness";
import { assertInert, clickEverything } from "./inert";

const { withPage } = browserSuite();

const repo = "/work/demo";
const loginTree = `${repo}/.worktrees/feat-login`;
const oldTree = `${repo}/.worktrees/old`;
const unified = "--- a/src/app.ts\n+++ b/src/app.ts\n@@ -1,3 +1,3 @@\n-const a = 1;\n+const a = 2;\n const b = 3;\n const c = 4;\n";

const openWorktrees = (deepLink: Record<string, string>) => async (page: Page) => {
  await page.addInitScript((link) => {
    sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "utility", which: "worktrees", hostId: "local", deepLink: link }], index: 0 }));
  }, deepLink);
};

function scenario(title = "Login work", branch = "feat/login") {
  return {
    machines: {},
    chats: {
      chats: [
        { id: "c1", title, fields: { workspace_path: repo, branch, last_activity_ms: 2000 } },
        { id: "c0", title: "Base chat", fields: { workspace_path: repo, last_activity_ms: 1000 } },
      ],
      checkouts: {
        c1: [{ checkout: loginTree, branch, base_ref: "main", is_worktree: true, dirty: false, ahead: 2, landed: "open", repo_root: loginTree }],
        c0: [{ checkout: repo, branch: "main", base_ref: "main", is_worktree: false, dirty: true, ahead: 0, landed: "nothing", repo_root: repo }],
      },
      diffs: { [loginTree]: [{ path: "src/app.ts", unified, status: "M" }], [oldTree]: [] },
    },
    reviews: {
      worktrees: {
        [repo]: [
          { id: "w1", path: loginTree, branch, base_ref: "main", status: "" },
          { id: "w2", path: oldTree, branch: "old", base_ref: "main", status: "dirty" },
        ],
      },
      agents: [{ agent_id: "echo", display_name: "Echo" }],
    },
  };
}

describe("the worktrees screen in Chromium", () => {
  it("lists a project's worktrees with their chats and state, creates one and removes a dirty one on the second press", async () => {
    await withPage({ bridge: scenario(), viewport: { width: 1200, height: 800 } }, async (page, problems) => {
      const screen = page.locator("[data-screen='worktrees']");
      await screen.getByText("2 worktrees").waitFor();
      // The base checkout speaks for the repository; each worktree row for its own checkout.
      const base = screen.locator(".cx-wts-base");
      await expect.poll(() => base.innerText()).toMatch(/^main\s+uncommitted/);
      const login = screen.locator(`[data-worktree='${loginTree}']`);
      await expect.poll(() => login.innerText()).toMatch(/feat\/login[\s\S]*2 ahead[\s\S]*\+1[\s\S]*−1[\s\S]*Login work/);
      expect(await login.getByRole("button").allInnerTexts()).toEqual(["Open chat", "Review"]);
      const old = screen.locator(`[data-worktree='${oldTree}']`);
      expect(await old.innerText()).toMatch(/old\s+uncommitted[\s\S]*No chat/);
      // A dirty worktree without a chat: the second press discards its changes.
      await old.getByRole("button", { name: "Remove" }).click();
      await old.getByRole("button", { name: "Discard changes and remove" }).click();
      await expect.poll(() => old.count()).toBe(0);
      expect(await gwCalls(page, "worktree.remove")).toEqual([{ workspace_path: repo, path: oldTree, force: true }]);
      await screen.getByText("1 worktree", { exact: true }).waitFor();
      // A new worktree without a base leaves the base out; Escape closes the form.
      await screen.getByRole("button", { name: "New worktree" }).click();
      const form = screen.getByRole("form", { name: "New worktree" });
      expect(await form.getByRole("button", { name: "Create" }).isDisabled()).toBe(true);
      await form.getByLabel("Branch").fill("feat/x");
      await form.getByRole("button", { name: "Create" }).click();
      await screen.locator(`[data-worktree='${repo}/.worktrees/feat/x']`).waitFor();
      expect(await gwCalls(page, "worktree.create")).toEqual([{ workspace_path: repo, branch: "feat/x" }]);
      await screen.getByRole("button", { name: "New worktree" }).click();
      await form.getByLabel("Base ref (optional)").fill("dev");
      await page.keyboard.press("Escape");
      await expect.poll(() => form.count()).toBe(0);
      // Back to the projects: the machine's folders from its chats.
      await screen.getByRole("button", { name: "Projects" }).click();
      await screen.getByRole("button", { name: /demo/ }).waitFor();
      await screen.getByRole("button", { name: /demo/ }).click();
      await login.getByRole("button", { name: "Open chat" }).click();
      await page.locator("[data-chat='local:c1'], section[aria-label='Chat']").first().waitFor();
      expect(problems).toEqual([]);
    }, openWorktrees({ hostId: "local", repoPath: repo }));
  });

  it("a chat's menu reviews its branch on the worktrees screen", async () => {
    await withPage({ bridge: scenario(), viewport: { width: 1300, height: 900 } }, async (page, problems) => {
      await page.getByRole("heading", { name: "Login work" }).waitFor();
      await page.getByRole("button", { name: "Chat options" }).click();
      await page.getByRole("menuitem", { name: "Review worktree (feat/login)" }).click();
      const screen = page.locator("[data-screen='worktrees']");
      await expect.poll(() => screen.locator(".cx-wts-head").innerText()).toMatch(/feat\/login\s+vs main/);
      expect(problems).toEqual([]);
    }, openChat("c1"));
  });

  it("reviews a branch: marks it reviewed, comments on lines, sends the comments once with one delivery id, and merges", async () => {
    await withPage({ bridge: scenario(), viewport: { width: 1300, height: 900 } }, async (page, problems) => {
      const screen = page.locator("[data-screen='worktrees']");
      await screen.getByText("1 file ·").waitFor();
      expect(await screen.locator(".cx-wts-head").innerText()).toMatch(/feat\/login\s+vs main\s+1 file · \+1 −1/);
      await expect.poll(() => gwCalls(page, "session.set_reviewed")).toEqual([{ session_id: "c1", seq: 7 }]);
      expect(await gwCalls(page, "review.diff")).toEqual([{ session_id: "c1", worktree_path: loginTree, base_ref: "main" }]);
      await screen.getByText("Select a file to view its diff.").waitFor();
      await screen.getByRole("button", { name: /src\/app\.ts/ }).click();
      const diff = screen.locator(".cx-diff");
      await diff.getByText("const a = 2;").waitFor();
      // A click on the added line's gutter, then a Shift-click two lines down: new side, lines 1-3.
      const gutter = (text: string) => diff.locator("tr", { hasText: text }).locator("td.diff-gutter").last();
      await gutter("const a = 2;").click();
      // Text typed before the selection is widened stays in the composer.
      await screen.getByRole("group", { name: /^Comment on src\/app\.ts/ }).getByLabel("Comment").fill("Name these");
      await gutter("const c = 4;").click({ modifiers: ["Shift"] });
      const composer = screen.getByRole("group", { name: "Comment on src/app.ts:1-3" });
      expect(await composer.getByLabel("Comment").inputValue()).toBe("Name these");
      // The first add fails: the comment leaves, the text comes back with the reason.
      await failNext(page, "review.comment_add", { type: "rpc", code: -32000, message: "disk full" });
      await composer.getByLabel("Comment").fill("Name these better");
      await page.keyboard.press("Control+Enter");
      await screen.getByText("Couldn’t add the comment: disk full").waitFor();
      expect(await composer.getByLabel("Comment").inputValue()).toBe("Name these better");
      await page.keyboard.press("Control+Enter");
      await diff.locator(".cx-wts-comment", { hasText: "Name these better" }).waitFor();
      await expect.poll(() => diff.locator(".cx-wts-comment").innerText()).toMatch(/Lines 1–3\s+Name these better/);
      expect((await gwCalls(page, "review.comment_add"))[1]).toEqual({
        session_id: "c1", checkout: loginTree, path: "src/app.ts", line_start: 1, line_end: 3, side: "new",
        excerpt: "+ const a = 2;\n  const b = 3;\n  const c = 4;", body: "Name these better",
      });
      expect(await screen.getByRole("button", { name: /src\/app\.ts/ }).locator(".cx-wts-drafts").getAttribute("title")).toBe("1 draft comment");
      // A note on the whole change sits above the files.
      await screen.getByRole("button", { name: "Note" }).click();
      await screen.getByRole("group", { name: "Comment on overall" }).getByLabel("Comment").fill("  Ship it after  ");
      await screen.getByRole("group", { name: "Comment on overall" }).getByRole("button", { name: "Add" }).click();
      await screen.locator(".cx-wts-notes .cx-wts-comment", { hasText: "Ship it after" }).waitFor();
      expect((await gwCalls(page, "review.comment_add"))[2]).toMatchObject({ path: null, line_start: 0, line_end: 0, side: null, excerpt: null, body: "Ship it after" });
      // A failed delete puts the note back.
      await failNext(page, "review.comment_delete", { type: "rpc", code: -32000, message: "locked" });
      await screen.locator(".cx-wts-notes").getByRole("button", { name: "Delete" }).click();
      await screen.getByText("Couldn’t delete the comment: locked").waitFor();
      await screen.locator(".cx-wts-notes .cx-wts-comment", { hasText: "Ship it after" }).waitFor();
      // Sending fails once; the retry carries the same delivery id.
      const send = screen.getByRole("button", { name: "Send review · 2" });
      expect(await send.getAttribute("title")).toBe("Send 2 comments to Login work as one message");
      await failNext(page, "review.send", { type: "rpc", code: -32000, message: "offline" });
      await failNext(page, "review.send", { type: "rpc", code: -32000, message: "offline" });
      await send.click();
      await screen.getByText("Couldn’t send the review: offline").waitFor();
      await send.click();
      await expect.poll(() => gwCalls(page, "review.send").then((c) => c.length)).toBe(2);
      await screen.getByText("Couldn’t send the review: offline").waitFor();
      // A note added after the failures makes another review: it goes under a new delivery id.
      await screen.getByRole("button", { name: "Note" }).click();
      await screen.getByRole("group", { name: "Comment on overall" }).getByLabel("Comment").fill("One more");
      await page.keyboard.press("Control+Enter");
      const sendAll = screen.getByRole("button", { name: "Send review · 3" });
      await expect.poll(() => sendAll.isEnabled()).toBe(true);
      await sendAll.click();
      await screen.getByText("Review sent", { exact: true }).waitFor();
      const sends = await gwCalls(page, "review.send");
      expect(sends).toHaveLength(3);
      expect(sends[0]).toMatchObject({ session_id: "c1", reviewed_seq: 7 });
      expect(sends[1]?.delivery_id).toBe(sends[0]?.delivery_id);
      expect(sends[2]?.delivery_id).not.toBe(sends[0]?.delivery_id);
      expect(await screen.locator(".cx-wts-comment").count()).toBe(0);
      // Another agent reviews the branch.
      await screen.getByRole("button", { name: "Review with…" }).click();
      await page.getByRole("menuitem", { name: "Echo" }).click();
      await screen.getByText("Echo is reviewing").waitFor();
      expect(await gwCalls(page, "review.dispatch")).toEqual([{ session_id: "c1", agent_id: "echo", checkout: loginTree, base_ref: "main" }]);
      await screen.getByRole("button", { name: "Merge to base" }).click();
      await screen.getByText("Merged into main — commit 0123456789ab.").waitFor();
      expect(await gwCalls(page, "worktree.merge")).toEqual([{ workspace_path: repo, branch: "feat/login", base_ref: "main" }]);
      expect(problems).toEqual([]);
    }, openWorktrees({ hostId: "local", repoPath: repo, branch: "feat/login", worktreePath: loginTree }));
  });

  it("shows merge conflicts with the command to resolve them, and a branch without a worktree", async () => {
    const s = scenario();
    const bridge = { ...s, reviews: { ...s.reviews, merge: { type: "conflicts", files: ["src/app.ts", "README.md"] } } };
    await withPage({ bridge, viewport: { width: 1300, height: 900 } }, async (page) => {
      const screen = page.locator("[data-screen='worktrees']");
      await screen.getByRole("button", { name: "Merge to base" }).click();
      const notice = screen.getByRole("status");
      await notice.getByText("Merge conflicts in 2 files — resolve via a terminal in the worktree, then merge again. (No in-app conflict editor in v1.)").waitFor();
      expect(await notice.locator("li").allInnerTexts()).toEqual(["src/app.ts", "README.md"]);
      expect(await notice.locator("code").innerText()).toBe(`cd ${loginTree} && git status`);
      await screen.getByRole("button", { name: "demo" }).click();
      await screen.getByText("2 worktrees").waitFor();
    }, openWorktrees({ hostId: "local", repoPath: repo, branch: "feat/login", worktreePath: loginTree }));
    await withPage({ bridge: scenario(), viewport: { width: 1300, height: 900 } }, async (page) => {
      const screen = page.locator("[data-screen='worktrees']");
      await screen.getByText("no worktree found for branch `gone` under /work/demo").waitFor();
      expect(await screen.getByRole("button", { name: "Merge to base" }).isDisabled()).toBe(true);
    }, openWorktrees({ hostId: "local", repoPath: repo, branch: "gone" }));
  });

  it("an XSS corpus in branch names, chat titles, paths and comments stays text", async () => {
    const bad = `<img src=x onerror="window.__xss='wt'">`;
    const s = scenario(bad, bad);
    s.chats.diffs[loginTree] = [{ path: `${bad}.ts`, unified: unified.replaceAll("src/app.ts", `${bad}.ts`) + `+${corpusText.split("\n").join("\n+")}\n`, status: "A" }];
    const comments = [{ id: "k1", session_id: "c1", checkout: loginTree, path: null, line_start: 0, line_end: 0, side: null, excerpt: bad, body: corpusText, created_at_ms: 1 }];
    const bridge = { ...s, reviews: { ...s.reviews, comments, merge: { type: "conflicts", files: [bad] } } };
    await withPage({ bridge, viewport: { width: 1300, height: 1600 } }, async (page) => {
      const screen = page.locator("[data-screen='worktrees']");
      await screen.getByText("2 worktrees").waitFor();
      expect(await screen.innerText()).toContain(bad);
      await assertInert(page);
      await screen.locator(`[data-worktree='${loginTree}']`).getByRole("button", { name: "Review" }).click();
      await screen.locator(".cx-wts-notes .cx-wts-comment").waitFor();
      await screen.getByRole("button", { name: /onerror/ }).click();
      await screen.locator(".cx-diff").waitFor();
      await screen.getByRole("button", { name: "Merge to base" }).click();
      await screen.getByRole("status").waitFor();
      await assertInert(page);
      await clickEverything(page, "[data-screen='worktrees']");
      await assertInert(page);
    }, openWorktrees({ hostId: "local", repoPath: repo }));
  }, 120_000);

  it("a file's diff dialog in the chat's changes closes when the file leaves and stays closed when it comes back", async () => {
    const other = "--- a/src/b.ts\n+++ b/src/b.ts\n@@ -1 +1 @@\n-old b\n+new b\n";
    const both = [{ path: "src/app.ts", unified, status: "M" }, { path: "src/b.ts", unified: other, status: "M" }];
    const bridge = {
      machines: {},
      chats: {
        chats: [{ id: "s1", title: "Changes", fields: { workspace_path: loginTree, branch: "feat/login" } }],
        checkouts: { s1: [{ checkout: loginTree, branch: "feat/login", base_ref: "main", is_worktree: true, dirty: false, ahead: 1, landed: "open" }] },
        diffs: { [loginTree]: both },
      },
    };
    await withPage({ bridge, viewport: { width: 1400, height: 800 } }, async (page, problems) => {
      const panel = page.getByRole("complementary", { name: "Chat details" });
      const files = (files: unknown[]) =>
        page.evaluate((f) => {
          const fake = (window as unknown as { __fakeBridge: { gateway: { on(h: string, m: string, f: () => unknown): void } } }).__fakeBridge;
          fake.gateway.on("local", "worktree.diff", () => ({ files: f }));
        }, files);
      const refreshed = async (n: number) => {
        // Pressed in the page: the open dialog covers the panel.
        await panel.getByRole("button", { name: "Refresh" }).evaluate((b: HTMLElement) => b.click());
        await expect.poll(() => gwCalls(page, "worktree.diff").then((c) => c.length)).toBe(n);
      };
      await panel.getByRole("button", { name: /app\.ts/ }).click();
      await page.getByRole("dialog", { name: "Diff of src/app.ts" }).getByText("const a = 2;").waitFor();
      await files([both[1]]);
      await refreshed(2);
      await page.locator("[data-diff-dialog]").waitFor({ state: "detached" });
      await files(both);
      await refreshed(3);
      await panel.getByRole("button", { name: /app\.ts/ }).waitFor();
      expect(await page.locator("[data-diff-dialog]").count()).toBe(0);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("a chat's reviews are asked again every 5 s, also while none runs (one may start elsewhere)", async () => {
    const done = { session_id: "r1", title: "First look", state: "idle", archived: false, has_findings: false };
    const bridge = {
      machines: {},
      chats: {
        chats: [{ id: "s1", title: "Reviewed", fields: { workspace_path: loginTree, branch: "feat/login" } }],
        checkouts: { s1: [{ checkout: loginTree, branch: "feat/login", base_ref: "main", is_worktree: true, dirty: false, ahead: 1, landed: "open" }] },
        diffs: { [loginTree]: [{ path: "src/app.ts", unified, status: "M" }] },
      },
      reviews: { worktrees: {}, agents: [{ agent_id: "echo", display_name: "Echo" }], reviews: { s1: { reviews: [done] } } },
    };
    const setup = async (page: Page) => {
      await page.clock.install();
      await openChat("s1")(page);
    };
    await withPage({ bridge, viewport: { width: 1400, height: 800 } }, async (page, problems) => {
      const panel = page.getByRole("complementary", { name: "Chat details" });
      const asked = () => gwCalls(page, "review.list").then((c) => c.length);
      await panel.getByRole("list", { name: "Reviews" }).getByText("First look").waitFor();
      const before = await asked();
      // A review started by another client shows on the next round.
      await page.evaluate((list) => {
        const fake = (window as unknown as { __fakeBridge: { gateway: { on(h: string, m: string, f: () => unknown): void } } }).__fakeBridge;
        fake.gateway.on("local", "review.list", () => list);
      }, { reviews: [done, { ...done, session_id: "r2", title: "Second look", state: "running" }] });
      await page.clock.runFor(12_000);
      await expect.poll(asked).toBeGreaterThanOrEqual(before + 2);
      await panel.getByText("Second look").waitFor();
      expect(problems).toEqual([]);
    }, setup);
  });

  it("a chat's changes: Review on its edits opens the branch's first file, the dialog lists the files (not on a narrow window), Mark reviewed, the chat's reviews and Worktrees…", async () => {
    const other = "--- a/src/b.ts\n+++ b/src/b.ts\n@@ -1 +1 @@\n-old b\n+new b\n";
    const chat = {
      id: "s1",
      title: "Review me",
      fields: { workspace_path: repo, branch: "feat/login" },
      items: [
        { item_id: "f1", turn_id: "t1", started_at_ms: 1_700_000_000_000, ended_at_ms: 1_700_000_000_100, payload: { type: "file_change", path: "src/app.ts", diff: { unified, synthetic_hunks: false } } },
      ],
    };
    const bridge = {
      machines: {},
      chats: {
        chats: [chat],
        checkouts: { s1: [{ checkout: loginTree, branch: "feat/login", base_ref: "main", is_worktree: true, dirty: false, ahead: 1, landed: "open" }] },
        diffs: { [loginTree]: [{ path: "src/app.ts", unified, status: "M" }, { path: "src/b.ts", unified: other, status: "M" }] },
      },
      reviews: {
        worktrees: { [repo]: [{ id: "w1", path: loginTree, branch: "feat/login", base_ref: "main", status: "" }] },
        queue: [{ session_id: "s1", change_seq: 5, reviewed_seq: 3, changed_at_ms: 1 }],
        reviews: {
          s1: {
            reviews: [{ session_id: "r1", title: "Second look", state: "running", archived: false, has_findings: true }],
            origin: { session_id: "o1", title: "Review: the login form", state: "idle", archived: false, has_findings: false },
          },
        },
      },
    };
    await withPage({ bridge, viewport: { width: 1400, height: 800 } }, async (page, problems) => {
      const panel = page.getByRole("complementary", { name: "Chat details" });
      // Marking reviewed: a failure brings the button back with the reason.
      const mark = panel.getByRole("button", { name: "Mark reviewed" });
      expect(await mark.getAttribute("title")).toBe("Changes since you last reviewed; click once you have");
      await failNext(page, "session.set_reviewed", { type: "rpc", code: -32000, message: "busy" });
      await mark.click();
      await panel.getByText("Couldn’t mark reviewed: busy").waitFor();
      await mark.click();
      await panel.getByText("Reviewed", { exact: true }).waitFor();
      expect(await gwCalls(page, "session.set_reviewed")).toEqual([{ session_id: "s1", seq: 5 }, { session_id: "s1", seq: 5 }]);
      // The reviewed chat first, then the reviews of this one.
      const reviews = panel.getByRole("list", { name: "Reviews" });
      await expect.poll(() => reviews.locator("li").allInnerTexts()).toEqual([
        expect.stringMatching(/^Reviewing the login form\s+done$/),
        expect.stringMatching(/^Second look\s+reviewing\s+Forward findings$/),
      ]);
      await reviews.getByRole("button", { name: "Forward findings" }).click();
      await reviews.getByText("Findings forwarded").waitFor();
      expect(await gwCalls(page, "review.forward")).toEqual([{ session_id: "r1" }]);
      // "Review" on the edits row opens the branch's first file; the list on the left steps to another.
      await page.locator(".cx-row-edits").getByRole("button", { name: "Review" }).click();
      const dialog = page.getByRole("dialog", { name: "Diff of src/app.ts" });
      await dialog.getByText("const a = 2;").waitFor();
      const list = dialog.getByRole("list", { name: "Files" });
      expect(await list.getByRole("button").allInnerTexts()).toEqual([expect.stringMatching(/^M\s*app\.ts/), expect.stringMatching(/^M\s*b\.ts/)]);
      expect(await list.getByRole("button").first().getAttribute("aria-current")).toBe("true");
      await list.getByRole("button").nth(1).click();
      await page.getByRole("dialog", { name: "Diff of src/b.ts" }).getByText("new b").waitFor();
      await page.keyboard.press("Escape");
      await page.locator("[data-diff-dialog]").waitFor({ state: "detached" });
      // On a narrow window the review opens the details over the chat and the list is hidden.
      await page.setViewportSize({ width: 600, height: 800 });
      await expect.poll(() => panel.count()).toBe(0);
      await page.locator(".cx-row-edits").getByRole("button", { name: "Review" }).click();
      await dialog.getByText("const a = 2;").waitFor();
      expect(await dialog.getByRole("list", { name: "Files" }).isVisible()).toBe(false);
      await page.keyboard.press("Escape");
      await page.locator("[data-diff-dialog]").waitFor({ state: "detached" });
      await page.setViewportSize({ width: 1400, height: 800 });
      // "Worktrees…" opens the review of this worktree.
      await panel.getByRole("button", { name: "Worktrees…" }).click();
      const screen = page.locator("[data-screen='worktrees']");
      await screen.locator(".cx-wts-head").getByText("feat/login").waitFor();
      expect(await gwCalls(page, "review.diff")).toEqual([{ session_id: "s1", worktree_path: loginTree, base_ref: "main" }]);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });
});
