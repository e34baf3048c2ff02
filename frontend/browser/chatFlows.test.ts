import { describe, expect, it } from "vitest";
import { flush, gwCalls, openChat, step } from "./fakeChats";
import { browserSuite } from "./harness";

const { withPage } = browserSuite();

describe("a chat's life in Chromium", () => {
  it("a prompt is answered after its approval, streamed; the chat is archived and brought back with Undo, then forked", async () => {
    const chats = [
      { id: "s1", title: "Flow chat", capabilities: { fork: true, steer: false } },
      { id: "s2", title: "Other chat" },
    ];
    const bridge = { machines: {}, chats: { chats, askFirst: true } };
    await withPage({ bridge }, async (page, problems) => {
      const heading = (name: string) => page.getByRole("heading", { name, exact: true });
      await heading("Flow chat").waitFor();
      const box = page.getByRole("textbox", { name: "Message" });
      await box.fill("echo this back");
      await box.press("Enter");
      await page.locator("[data-user-bubble]").getByText("echo this back").waitFor();

      // The agent asks first; the answer comes once the command is allowed.
      await step(page);
      await step(page);
      const card = page.locator("[data-approval=ap1]");
      await card.getByRole("button", { name: "Allow once" }).click();
      await expect.poll(() => gwCalls(page, "approval.respond")).toEqual([{ approval_id: "ap1", decision: { type: "allow", scope: { type: "once" } } }]);
      // The answer starts, then "echo", " " and "this" arrive.
      for (let i = 0; i < 4; i += 1) await step(page);
      await page.locator("[data-streaming]").getByText("echo this", { exact: false }).waitFor();
      await flush(page);
      await page.locator(".cx-row-agent:not([data-streaming])").getByText("echo this back").waitFor();

      // Archived: the page moves to the other chat; Undo brings the chat back and opens it again.
      const sidebar = page.getByRole("navigation", { name: "Sidebar" });
      await page.getByRole("button", { name: "Chat options" }).click();
      // The entry names its shortcut.
      expect(await page.getByRole("menuitem", { name: "Archive chat" }).locator("kbd").innerText()).toBe("Ctrl+E");
      await page.getByRole("menuitem", { name: "Archive chat" }).click();
      await heading("Other chat").waitFor();
      await expect.poll(() => sidebar.getByRole("button", { name: /^Flow chat/ }).count()).toBe(0);
      await expect.poll(() => gwCalls(page, "session.set_hidden")).toEqual([{ session_id: "s1", hidden: true }]);
      // The notice this attempt showed before its prompt may still be fading out.
      await page.locator('[data-sonner-toast]:not([data-removed="true"])').filter({ hasText: "Chat archived" }).waitFor();
      await page.getByRole("button", { name: "Undo" }).click();
      await heading("Flow chat").waitFor();
      await expect.poll(() => gwCalls(page, "session.set_hidden")).toEqual([{ session_id: "s1", hidden: true }, { session_id: "s1", hidden: false }]);
      await sidebar.getByRole("button", { name: /^Flow chat/ }).first().waitFor();

      // Forked: the fork is listed and opened.
      const options = page.getByRole("button", { name: "Chat options" });
      await options.click();
      await page.getByRole("menuitem", { name: "Fork chat" }).click();
      await page.getByText("Forked into a new chat").waitFor();
      expect(await gwCalls(page, "session.fork")).toEqual([{ session_id: "s1" }]);
      await expect.poll(async () => (await gwCalls(page, "session.attach")).some((p) => String(p.session_id).startsWith("s1-fork"))).toBe(true);
      await expect.poll(() => sidebar.getByRole("button", { name: /^Flow chat/ }).count()).toBe(2);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("archiving a chat whose worktree has uncommitted changes asks first, after the page has moved on; Cancel brings it back", async () => {
    const chats = [{ id: "s1", title: "Dirty chat" }, { id: "s2", title: "Other chat" }];
    const checkouts = { s1: [{ checkout: "/work/demo/.wt/feat", branch: "feat", head: "abc1234567", base_ref: "origin/main", landed: "open", ahead: 0, is_worktree: true, dirty: true }] };
    await withPage({ bridge: { machines: {}, chats: { chats, checkouts } } }, async (page, problems) => {
      const heading = (name: string) => page.getByRole("heading", { name, exact: true });
      const archive = async () => {
        await page.getByRole("button", { name: "Chat options" }).click();
        await page.getByRole("menuitem", { name: "Archive chat" }).click();
      };
      await heading("Dirty chat").waitFor();
      await archive();
      await heading("Other chat").waitFor();
      const prompt = page.getByRole("alertdialog", { name: "Archive with uncommitted changes?" });
      await prompt.getByText("feat has uncommitted changes.").waitFor();
      await prompt.getByRole("button", { name: "Cancel" }).click();
      await heading("Dirty chat").waitFor();
      expect(await gwCalls(page, "session.set_hidden")).toEqual([]);
      await archive();
      await prompt.getByRole("button", { name: "Archive anyway" }).click();
      await expect.poll(() => gwCalls(page, "session.set_hidden")).toEqual([{ session_id: "s1", hidden: true }]);
      // The notice this attempt showed before its prompt may still be fading out.
      await page.locator('[data-sonner-toast]:not([data-removed="true"])').filter({ hasText: "Chat archived" }).waitFor();
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("the project's worktree control lists what archived chats left and deletes the unattached ones, skipping uncommitted changes", async () => {
    const at = (b: string) => `/work/demo/.wt/${b}`;
    const worktrees = {
      hidden: [{ path: at("free"), branch: "free", status: "clean" }, { path: at("wip"), branch: "wip", status: "dirty" }, { path: at("used"), branch: "used", status: "clean" }],
      unattached: [{ path: at("free"), branch: "free", status: "clean" }, { path: at("wip"), branch: "wip", status: "dirty" }],
    };
    await withPage({ bridge: { machines: {}, chats: { chats: [{ id: "s1", title: "Some chat" }], worktrees } } }, async (page, problems) => {
      const control = page.getByRole("button", { name: "3 worktrees associated with hidden conversations" });
      await control.click();
      const pop = page.getByRole("dialog", { name: "demo · Worktrees" });
      await pop.getByText("In use by a visible or running chat").waitFor();
      expect(await pop.getByRole("checkbox", { name: `Select used at ${at("used")}` }).isDisabled()).toBe(true);
      await pop.getByText("Bulk deletion skips worktrees with uncommitted changes.").waitFor();
      await pop.getByRole("button", { name: "Delete unattached…" }).click();
      const confirm = page.getByRole("alertdialog", { name: "Delete 1 worktree?" });
      await confirm.getByText("1 worktrees with uncommitted changes will be skipped.", { exact: false }).waitFor();
      await confirm.getByRole("button", { name: "Delete worktrees" }).click();
      await expect.poll(() => gwCalls(page, "worktree.remove")).toEqual([{ workspace_path: "/work/demo", path: at("free"), force: false }]);
      await pop.getByText("Deleted 1 worktree. Branches kept.").waitFor();
      await pop.getByText("Skipped 1 with uncommitted changes.").waitFor();
      await expect.poll(() => pop.getByRole("listitem").count()).toBe(2);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });
  it("a dispatched chat is a card that opens it; collaboration calls and the child's header name the chats by agent and title", async () => {
    const coder = { id: "coder", display_name: "Coder" };
    const dispatch = {
      type: "tool_call", kind: "mcp", name: "mcp__palvenor__dispatch", input: { agent: "coder", prompt: "Write the tests" },
      output: JSON.stringify({ handle: "local/c1", status: { title: "Write the tests", state: "idle", last_message: "All green" } }),
    };
    const read = { type: "tool_call", kind: "mcp", name: "palvenor.read", input: { handle: "local/c1" }, output: "the child's transcript" };
    const at = Date.now() - 90_000;
    const chats = [
      {
        id: "s1", title: "Parent chat",
        items: [
          { item_id: "d1", payload: dispatch, started_at_ms: at, ended_at_ms: at + 2_000 },
          { item_id: "r1", payload: read, started_at_ms: at + 3_000, ended_at_ms: at + 4_000 },
        ],
      },
      {
        id: "c1", title: "Child work",
        fields: { agent_info: coder, last_activity_ms: at + 65_000, parent: { session_id: "s1", title: "Parent chat", agent_id: "echo", machine_name: "Far" } },
      },
    ];
    await withPage({ bridge: { machines: {}, chats: { chats } } }, async (page, problems) => {
      const heading = (name: string) => page.getByRole("heading", { name, exact: true });
      await heading("Parent chat").waitFor();
      await page.getByText("Read Coder — “Child work”").waitFor();
      const card = page.getByRole("button", { name: "Coder — Child work: idle. Open the chat" });
      await card.getByText("All green").waitFor();
      expect(await card.getByText("1m 5s").count()).toBe(1);
      await card.click();
      await heading("Child work").waitFor();
      // The chat that dispatched is known to the page: its agent list names the agent, its machine label wins over the record's.
      await expect.poll(() => page.getByRole("button", { name: "Open “Parent chat”" }).getAttribute("title"))
        .toBe("Dispatched by “Parent chat” — Echo on This machine");
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });
  it("a chat on a machine whose gateway is incompatible says its sessions are blocked and offers the fix", async () => {
    const machines = { gatewayVersion: "0.0.9", expectedVersion: "0.4.2", compatState: "incompatible" };
    await withPage({ bridge: { machines, chats: { chats: [{ id: "s1", title: "Blocked chat" }] } } }, async (page, problems) => {
      const chat = page.getByRole("region", { name: "Chat" });
      const banner = chat.getByRole("alert").filter({ hasText: "This gateway is incompatible" });
      await banner.getByText("This gateway is incompatible (gateway 0.0.9 · app expects 0.4.2). Sessions are blocked.").waitFor();
      expect(await banner.getByRole("button").count()).toBeGreaterThan(0);
      // Its composer takes nothing while the sessions are blocked.
      expect(await chat.getByRole("textbox", { name: "Message" }).isDisabled()).toBe(true);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });
});
