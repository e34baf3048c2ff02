// The sidebar's own controls in the built page: its resize edge and its foot.
import { beforeAll, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { calls, gwCalls, openChat } from "./fakeChats";
import type { Page } from "playwright-core";
import { browserSuite } from "./harness";

const { withPage } = browserSuite();
const shots = resolve(import.meta.dirname, "..", "test-results");
beforeAll(() => mkdirSync(shots, { recursive: true }));

const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Side chat" }] } };

describe("sidebar", () => {
  it("names a chat's agent by the gateway's display name, in the row and its avatar", async () => {
    await withPage({ bridge }, async (page, problems) => {
      const row = page.getByRole("button", { name: "Side chat, Echo" });
      await row.waitFor();
      expect(await row.locator(".cx-side-avatar").textContent()).toBe("E");
      expect(problems).toEqual([]);
    });
  });

  it("its edge drags the width (kept for the content's 360 px, saved on release), steps it with the arrow keys and resets on a double click", async () => {
    await withPage({ bridge, viewport: { width: 800, height: 600 } }, async (page, problems) => {
      const rail = page.getByRole("navigation", { name: "Sidebar" });
      const width = () => rail.evaluate((el) => Math.round(el.getBoundingClientRect().width));
      const edge = page.getByRole("separator", { name: "Resize sidebar" });
      await edge.waitFor();
      await expect.poll(width).toBe(248);
      const drag = async (dx: number) => {
        const box = await edge.boundingBox();
        if (!box) throw new Error("no separator");
        await page.mouse.move(box.x + 2, box.y + 200);
        await page.mouse.down();
        await page.mouse.move(box.x + 2 + dx, box.y + 200, { steps: 4 });
        return async () => page.mouse.up();
      };
      let release = await drag(60);
      await expect.poll(width).toBe(308);
      // Not saved until the drag ends.
      expect(await page.evaluate(() => localStorage.getItem("gw.sidebarWidth"))).toBeNull();
      await release();
      expect(await page.evaluate(() => localStorage.getItem("gw.sidebarWidth"))).toBe("308");
      // The content beside it keeps 360 px of the 800 px window.
      release = await drag(300);
      await expect.poll(width).toBe(440);
      await release();
      // The store's minimum holds when narrowing.
      release = await drag(-400);
      await expect.poll(width).toBe(200);
      await release();
      await edge.focus();
      await edge.press("ArrowRight");
      await edge.press("ArrowRight");
      await expect.poll(width).toBe(232);
      expect(await page.evaluate(() => localStorage.getItem("gw.sidebarWidth"))).toBe("232");
      await edge.press("ArrowLeft");
      await expect.poll(width).toBe(216);
      await edge.dblclick();
      await expect.poll(width).toBe(248);
      expect(await page.evaluate(() => localStorage.getItem("gw.sidebarWidth"))).toBe("248");
      // After a reload the stored width holds.
      await edge.press("ArrowRight");
      await page.reload();
      await expect.poll(width).toBe(264);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("the foot: a machine line opens a terminal on it, its settings button the machines tab; Usage, Archived and Options open their screens", async () => {
    await withPage({ bridge }, async (page, problems) => {
      const foot = page.getByRole("navigation", { name: "Sidebar" });
      const machine = foot.getByRole("button", { name: "Terminal on This machine" });
      await machine.waitFor();
      await page.screenshot({ path: join(shots, "sidebar-foot.png") });
      expect(await machine.getAttribute("title")).toBe("Terminal on This machine");
      await machine.click();
      await expect.poll(async () => (await calls(page, "terminal_open")).length).toBe(1);
      expect((await calls(page, "terminal_open"))[0]).toEqual(expect.objectContaining({ hostId: "local" }));
      await foot.getByRole("button", { name: "This machine settings" }).click();
      await page.getByRole("tab", { name: /Machines/, selected: true }).waitFor();
      await foot.getByRole("button", { name: "Archived" }).click();
      await expect.poll(() => foot.getByRole("button", { name: "Archived" }).getAttribute("aria-current")).toBe("page");
      await foot.getByRole("button", { name: "Usage" }).click();
      await page.getByRole("tab", { name: /Agents/, selected: true }).waitFor();
      const options = foot.getByRole("button", { name: "Options" });
      expect(await options.getAttribute("aria-current")).toBe("page");
      expect(await options.getAttribute("title")).toBe("Options (Ctrl+,)");
      expect(await foot.getByRole("button", { name: "Search chats" }).getAttribute("title")).toBe("Search chats (Ctrl+K)");
      const newChat = foot.getByRole("button", { name: "New chat", exact: true });
      expect(await newChat.getAttribute("title")).toBe("New chat (Ctrl+N)");
      expect(await newChat.locator("kbd").innerText()).toBe("Ctrl+N");
      // In the desktop window of this platform the head keeps no room for window buttons.
      expect(await foot.locator(".cx-side-head > *").first().getAttribute("aria-label")).toBe("Hide sidebar");
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("marks the chats to review only, draws an agent's icon, keeps an unhealthy machine's chat menu and says when an offline one was last seen", async () => {
    const dot = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
    const reviewBridge = {
      machines: {},
      chats: {
        chats: [
          { id: "r1", title: "Changed work", fields: { agent_info: { id: "echo", display_name: "Echo", icon_light: dot, icon_dark: dot } } },
          { id: "r2", title: "Reviewed work" },
        ],
      },
      reviews: {
        worktrees: {},
        queue: [{ session_id: "r1", change_seq: 3, reviewed_seq: 1, changed_at_ms: 1 }, { session_id: "r2", change_seq: 2, reviewed_seq: 2, changed_at_ms: 1 }],
      },
    };
    await withPage({ bridge: reviewBridge }, async (page, problems) => {
      const rail = page.getByRole("navigation", { name: "Sidebar" });
      const changed = rail.getByRole("button", { name: "Changed work, Echo, To review", exact: true });
      await changed.waitFor();
      await rail.getByRole("button", { name: "Reviewed work, Echo", exact: true }).waitFor();
      expect(await changed.locator("img.cx-agent-icon").count()).toBeGreaterThan(0);
      expect(await rail.getByRole("button", { name: "Reviewed work, Echo", exact: true }).locator(".cx-side-avatar").textContent()).toBe("E");
      const push = (items: unknown[]) =>
        page.evaluate((b) => (window as unknown as { __fakeBridge: { pushGatewayBatch(i: unknown): void } }).__fakeBridge.pushGatewayBatch(b), items);
      await push([{ host_id: "local", method: "gateway.health", params: { healthy: false } }]);
      const machine = rail.getByRole("group", { name: "Machines" }).locator(".cx-side-machine-open");
      await expect.poll(() => machine.getAttribute("title")).toBe("Terminal on This machine");
      // Unhealthy, it is not up: its chats are no longer to review, and their menus still work.
      await rail.getByRole("button", { name: "Changed work, Echo", exact: true }).click({ button: "right" });
      const menu = page.getByRole("menu", { name: "Chat options" });
      await menu.waitFor();
      expect(await menu.getByRole("menuitem", { name: "Rename" }).isDisabled()).toBe(false);
      await page.keyboard.press("Escape");
      await page.evaluate(() => {
        const b = (window as unknown as { __fakeBridge: { hold(c: string): unknown } }).__fakeBridge;
        b.hold("host_connect");
      });
      await push([{ host_id: "local", method: "gateway.connection_error", params: { message: "gone", fatal: false } }]);
      await expect.poll(() => machine.getAttribute("title")).toMatch(/^Last seen .+ · \d/);
      expect(problems).toEqual([]);
    });
  });

  it("the waiting queue replaces the projects while its toggle is on; a collapsed project shows its combined mark and its tooltip sums the marks", async () => {
    const now = Date.now();
    const waitingBridge = {
      machines: {},
      chats: {
        chats: [
          { id: "w1", title: "Asks first", state: "requires_action", fields: { last_activity_ms: now - 60_000, created_at_ms: 1 } },
          { id: "w2", title: "Asks later", state: "requires_action", fields: { last_activity_ms: now - 1_000, created_at_ms: 2 } },
          { id: "s1", title: "Quiet chat", fields: { created_at_ms: 3, agent_info: { id: "codex", name: "Codex" } } },
        ],
      },
    };
    await withPage({ bridge: waitingBridge }, async (page, problems) => {
      const rail = page.getByRole("navigation", { name: "Sidebar" });
      const toggle = rail.getByRole("group", { name: "Queues" }).getByRole("button", { name: /Waiting for you/ });
      await toggle.waitFor();
      expect(await toggle.getAttribute("title")).toBe("2 waiting for you across every machine, oldest first");
      await toggle.click();
      const queue = rail.getByRole("group", { name: "Waiting for you" });
      await expect.poll(() => queue.getByRole("button").allInnerTexts()).toEqual([expect.stringContaining("Asks first"), expect.stringContaining("Asks later")]);
      expect(await rail.getByRole("region", { name: "demo" }).count()).toBe(0);
      await toggle.click();
      const head = rail.getByRole("region", { name: "demo" }).getByRole("button", { name: /^demo(?! options)/ });
      expect(await head.innerText()).toMatch(/3$/);
      await head.click();
      await expect.poll(() => head.innerText()).toContain("Waiting for you");
      expect(await head.getAttribute("title")).toBe("2 waiting\n/work/demo\nOn This machine");
      // A new chat from the project starts with the agent of its newest chat.
      await rail.getByRole("button", { name: "New chat in demo" }).click();
      await expect.poll(() => page.evaluate(() => JSON.parse(sessionStorage.getItem("gw.viewHistory.v1") ?? "{}").stack?.at(-1))).toEqual(
        expect.objectContaining({ kind: "new", preset: expect.objectContaining({ vantrel: "codex", workspacePath: "/work/demo" }) }),
      );
      expect(problems).toEqual([]);
    });
  });

  it("a double click renames a chat or a project in place; an empty project name clears it; Escape keeps the name", async () => {
    await withPage({ bridge }, async (page, problems) => {
      const rail = page.getByRole("navigation", { name: "Sidebar" });
      await rail.getByRole("button", { name: /^Side chat/ }).dblclick();
      const chatName = rail.getByRole("textbox", { name: "Chat name" });
      await chatName.fill("Renamed chat");
      await chatName.press("Enter");
      await page.getByText("Renamed to “Renamed chat”").waitFor();
      expect(await gwCalls(page, "session.set_title")).toEqual([{ session_id: "s1", title: "Renamed chat" }]);
      await rail.getByRole("button", { name: /^Renamed chat/ }).waitFor();
      // Escape leaves the name as it was and sends nothing.
      await rail.getByRole("button", { name: /^Renamed chat/ }).dblclick();
      await rail.getByRole("textbox", { name: "Chat name" }).fill("Other");
      await rail.getByRole("textbox", { name: "Chat name" }).press("Escape");
      expect(await gwCalls(page, "session.set_title")).toHaveLength(1);
      const head = rail.getByRole("region", { name: "demo" }).getByRole("button", { name: /^demo(?! options)/ });
      await head.dblclick();
      const projectName = rail.getByRole("textbox", { name: "Project name" });
      await projectName.fill("Demo app");
      await projectName.press("Enter");
      await page.getByText("Renamed to “Demo app”").waitFor();
      await rail.getByRole("region", { name: "Demo app" }).waitFor();
      await rail.getByRole("region", { name: "Demo app" }).getByRole("button", { name: /^Demo app(?! options)/ }).dblclick();
      await projectName.fill("  ");
      await projectName.press("Enter");
      await page.getByText("Project name cleared").waitFor();
      expect(await gwCalls(page, "workspace.set_label")).toEqual([{ path: "/work/demo", label: "Demo app" }, { path: "/work/demo", label: null }]);
      await rail.getByRole("region", { name: "demo" }).waitFor();
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });
});

describe("the sidebar's projects", () => {
  const now = Date.now();
  const bridge = {
    machines: {},
    chats: {
      chats: [
        { id: "a", title: "Older root", fields: { created_at_ms: 1, last_prompt_ms: now - 60_000 } },
        { id: "b", title: "Newest root", fields: { created_at_ms: 2, last_prompt_ms: now - 1_000, workspace_path: "/work/lib" } },
        { id: "f", title: "Fork of older", fields: { created_at_ms: 3, last_prompt_ms: now - 90_000, parent: { session_id: "a", title: "Older root" } } },
        // Its parent was archived: it is a root, and its own fork hangs under it.
        { id: "r", title: "Orphan root", fields: { created_at_ms: 4, last_prompt_ms: now - 120_000, parent: { session_id: "gone", title: "Gone" } } },
        { id: "rf", title: "Fork of orphan", fields: { created_at_ms: 5, last_prompt_ms: now - 130_000, parent: { session_id: "r", title: "Orphan root" } } },
        // Archived chats leave their project listed, unless the project is archived too.
        { id: "old", title: "Archived chat", fields: { created_at_ms: 6, workspace_path: "/work/old", hidden_at: now - 5_000 } },
        { id: "sh", title: "Shelved chat", fields: { created_at_ms: 1, workspace_path: "/work/shelved", workspace_hidden_at: now - 9_000 } },
      ],
      workspaces: { local: [{ path: "/work/kept" }, { path: "/work/old" }, { path: "/work/shelved", hidden_at: now - 9_000 }] },
    },
  };

  it("lists projects by newest work with forks under their chat, then the projects without chats; the next-chat shortcut walks that order", async () => {
    await withPage({ bridge }, async (page, problems) => {
      const rail = page.getByRole("navigation", { name: "Sidebar" });
      await rail.getByRole("region", { name: "old" }).waitFor();
      const regions = () => rail.locator("section.cx-side-project").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
      await expect.poll(regions).toEqual(["lib", "demo", "kept", "old"]);
      const rowsOf = (name: string) => rail.getByRole("region", { name }).locator(".cx-side-title").allInnerTexts();
      expect(await rowsOf("demo")).toEqual(["Older root", "Fork of older", "Orphan root", "Fork of orphan"]);
      expect(await rowsOf("kept")).toEqual([]);
      expect(await rail.getByRole("region", { name: "kept" }).locator(".cx-side-count").innerText()).toBe("0");
      // A project without chats still starts one.
      await rail.getByRole("button", { name: "New chat in kept" }).click();
      await expect.poll(() => page.evaluate(() => JSON.parse(sessionStorage.getItem("gw.viewHistory.v1") ?? "{}").stack?.at(-1))).toEqual(
        expect.objectContaining({ kind: "new", preset: expect.objectContaining({ workspacePath: "/work/kept" }) }),
      );
      await rail.getByRole("button", { name: /^Newest root/ }).click();
      const openTitle = () => rail.locator(".cx-side-row[aria-current=page] .cx-side-title").innerText();
      await expect.poll(openTitle).toBe("Newest root");
      for (const next of ["Older root", "Fork of older", "Orphan root", "Fork of orphan", "Newest root"]) {
        await page.keyboard.press("Control+Alt+ArrowDown");
        await expect.poll(openTitle).toBe(next);
      }
      expect(problems).toEqual([]);
    }, openChat("a"));
  });
});

describe("the sidebar's width transition", () => {
  it("opens and closes with a 200 ms width animation, out of reach while it closes; none on the first load", async () => {
    await withPage({ bridge, viewport: { width: 1000, height: 600 } }, async (page, problems) => {
      const nav = page.locator("nav.cx-sidebar");
      const animations = () =>
        nav.evaluateAll((els) => els.flatMap((el) => el.getAnimations().map((a) => `${(a as CSSAnimation).animationName} ${String(a.effect?.getTiming().duration)}`)));
      await page.getByRole("button", { name: "Hide sidebar" }).waitFor();
      expect(await animations()).toEqual([]);
      await page.getByRole("button", { name: "Hide sidebar" }).click();
      // Still drawn while it closes, hidden from the keyboard and assistive tools, then gone.
      await page.getByRole("button", { name: "Show sidebar" }).waitFor();
      await expect.poll(() => nav.count(), { timeout: 5000 }).toBe(0);
      const opening = await page.evaluate(async () => {
        document.querySelector<HTMLButtonElement>('button[aria-label="Show sidebar"]')?.click();
        await new Promise((r) => requestAnimationFrame(() => r(null)));
        return document.querySelector("nav.cx-sidebar")?.getAnimations().map((a) => `${(a as CSSAnimation).animationName} ${String(a.effect?.getTiming().duration)}`);
      });
      expect(opening).toEqual(["cx-side-open 200"]);
      await expect.poll(() => nav.evaluate((el) => Math.round(el.getBoundingClientRect().width))).toBe(248);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("while closing the rail is inert and hidden", async () => {
    await withPage({ bridge, viewport: { width: 1000, height: 600 } }, async (page, problems) => {
      await page.getByRole("button", { name: "Hide sidebar" }).waitFor();
      const seen = await page.evaluate(async () => {
        const hide = document.querySelector<HTMLButtonElement>('button[aria-label="Hide sidebar"]');
        hide?.click();
        await new Promise((r) => requestAnimationFrame(() => r(null)));
        const nav = document.querySelector("nav.cx-sidebar");
        const anim = nav?.getAnimations().map((a) => `${(a as CSSAnimation).animationName} ${String(a.effect?.getTiming().duration)}`);
        return { inert: nav?.hasAttribute("inert"), hidden: nav?.getAttribute("aria-hidden"), anim };
      });
      expect(seen).toEqual({ inert: true, hidden: "true", anim: ["cx-side-close 200"] });
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });
});

describe("the sidebar's menus and keys", () => {
  const three = {
    machines: {},
    chats: {
      chats: [
        { id: "c1", title: "First chat", fields: { created_at_ms: 3, last_prompt_ms: 3000 } },
        { id: "c2", title: "Second chat", fields: { created_at_ms: 2, last_prompt_ms: 2000 } },
        { id: "c3", title: "Third chat", fields: { created_at_ms: 1, last_prompt_ms: 1000 } },
      ],
    },
  };
  const viewOf = (page: Page) => () => page.evaluate(() => JSON.parse(sessionStorage.getItem("gw.viewHistory.v1") ?? "{}").stack?.at(-1));

  it("a chat row's menu, also on a right-click, pins, forks into a newly opened chat and deletes after asking", async () => {
    await withPage({ bridge: three }, async (page, problems) => {
      const openNow = viewOf(page);
      const rail = page.getByRole("navigation", { name: "Sidebar" });
      const second = rail.getByRole("button", { name: /^Second chat/ });
      await second.click({ button: "right" });
      const menu = page.getByRole("menu", { name: "Chat options" });
      await menu.waitFor();
      expect(await menu.getByRole("menuitem").allInnerTexts()).toEqual(["Rename", "Fork chat", "Pin chat", "Archive chat", "Delete chat"]);
      await menu.getByRole("menuitem", { name: "Pin chat" }).click();
      await expect.poll(() => gwCalls(page, "session.set_pinned")).toEqual([{ session_id: "c2", pinned: true }]);
      // Pinned, it leads its project and says so.
      await rail.getByRole("button", { name: /^Second chat, .*pinned$/ }).waitFor();
      await second.hover();
      await rail.getByRole("button", { name: "Options for Second chat" }).click();
      await page.getByRole("menu", { name: "Chat options" }).getByRole("menuitem", { name: "Fork chat" }).click();
      await expect.poll(() => gwCalls(page, "session.fork")).toEqual([{ session_id: "c2" }]);
      await expect.poll(openNow).toEqual(expect.objectContaining({ kind: "chat", sessionId: expect.stringMatching(/^c2-fork/) }));
      // Deleting asks first; Cancel keeps the chat.
      await rail.getByRole("button", { name: /^Third chat/ }).click({ button: "right" });
      await page.getByRole("menu", { name: "Chat options" }).getByRole("menuitem", { name: "Delete chat" }).click();
      const ask = page.getByRole("alertdialog", { name: "Delete “Third chat”?" });
      await ask.getByRole("button", { name: "Cancel" }).click();
      expect(await gwCalls(page, "session.delete")).toEqual([]);
      await rail.getByRole("button", { name: /^Third chat/ }).click({ button: "right" });
      await page.getByRole("menu", { name: "Chat options" }).getByRole("menuitem", { name: "Delete chat" }).click();
      await ask.getByRole("button", { name: "Delete" }).click();
      await expect.poll(() => gwCalls(page, "session.delete")).toEqual([{ session_id: "c3" }]);
      await expect.poll(() => rail.getByRole("button", { name: /^Third chat/ }).count()).toBe(0);
      expect(problems).toEqual([]);
    });
  });

  /** Forks "Second chat" from its row's menu with the gateway's answers held; `opened` lets them
   * through and waits until the forked chat is open and its composer drawn, enabled and past its
   * effects. */
  async function forkOnItsWay(page: Page) {
    const openNow = viewOf(page);
    const rail = page.getByRole("navigation", { name: "Sidebar" });
    const composer = page.getByRole("textbox", { name: "Message" });
    await composer.waitFor();
    const before = await composer.elementHandle();
    await rail.getByRole("button", { name: /^Second chat/ }).hover();
    await rail.getByRole("button", { name: "Options for Second chat" }).click();
    const gateway = await page.evaluateHandle(() => (window as unknown as { __fakeBridge: { hold(c: string): { release(): void } } }).__fakeBridge.hold("gw_request"));
    await page.getByRole("menu", { name: "Chat options" }).getByRole("menuitem", { name: "Fork chat" }).click();
    return {
      rail,
      composer,
      async opened() {
        await gateway.evaluate((h) => h.release());
        await expect.poll(openNow).toEqual(expect.objectContaining({ kind: "chat", sessionId: expect.stringMatching(/^c2-fork/) }));
        await expect.poll(() => before?.evaluate((el) => el.isConnected)).toBe(false);
        await expect.poll(() => composer.isEnabled()).toBe(true);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      },
    };
  }

  it("a row's menu opened while a fork is on its way stays open, with the focus, as the forked chat opens", async () => {
    await withPage({ bridge: three }, async (page, problems) => {
      const fork = await forkOnItsWay(page);
      // The gateway holds the fork's answer until the other row's menu is open.
      await fork.rail.getByRole("button", { name: /^Third chat/ }).click({ button: "right" });
      const menu = page.getByRole("menu", { name: "Chat options" });
      await menu.waitFor();
      // The forked chat's composer is drawn (and has had its effects) with the menu still open.
      await fork.opened();
      expect(await menu.count()).toBe(1);
      expect(await page.evaluate(() => document.activeElement?.closest('[role="menu"]')?.getAttribute("aria-label"))).toBe("Chat options");
      await menu.getByRole("menuitem", { name: "Delete chat" }).click();
      await page.getByRole("alertdialog", { name: "Delete “Third chat”?" }).getByRole("button", { name: "Cancel" }).click();
      expect(problems).toEqual([]);
    });
  });

  it("the project's worktree popover opened while a fork is on its way stays open, with its rows, as the forked chat opens", async () => {
    const left = { path: "/work/demo/.wt/left", branch: "left", status: "clean" };
    const withWorktrees = { ...three, chats: { ...three.chats, worktrees: { hidden: [left], unattached: [left] } } };
    await withPage({ bridge: withWorktrees }, async (page, problems) => {
      const fork = await forkOnItsWay(page);
      // The gateway holds the fork's answer until the popover is open.
      await fork.rail.getByRole("button", { name: "1 worktree associated with hidden conversations" }).click();
      const pop = page.getByRole("dialog", { name: "demo · Worktrees" });
      const row = pop.getByRole("checkbox", { name: `Select left at ${left.path}` });
      await row.waitFor();
      // The forked chat's composer is drawn and enabled (and has had its effects) with the popover still open.
      await fork.opened();
      expect(await pop.count()).toBe(1);
      expect(await fork.composer.evaluate((el) => el === document.activeElement)).toBe(false);
      await row.check();
      expect(await pop.getByRole("button", { name: "Delete selected…" }).isEnabled()).toBe(true);
      expect(problems).toEqual([]);
    });
  });

  it("a project's menu opens a terminal in the folder and archives the project after asking", async () => {
    await withPage({ bridge: three }, async (page, problems) => {
      const openNow = viewOf(page);
      const rail = page.getByRole("navigation", { name: "Sidebar" });
      const head = rail.getByRole("region", { name: "demo" }).getByRole("button", { name: /^demo(?! options)/ });
      await head.click({ button: "right" });
      const menu = page.getByRole("menu", { name: "Project options" });
      await menu.waitFor();
      expect(await menu.getByRole("menuitem").allInnerTexts()).toEqual(["New chat in demo", "Worktrees", "Terminal in demo", "Rename", "Archive"]);
      await menu.getByRole("menuitem", { name: "Terminal in demo" }).click();
      await expect.poll(openNow).toEqual({ kind: "terminal", hostId: "local", cwd: "/work/demo" });
      await head.hover();
      await rail.getByRole("button", { name: "demo options" }).click();
      await page.getByRole("menu", { name: "Project options" }).getByRole("menuitem", { name: "Archive" }).click();
      const ask = page.getByRole("alertdialog", { name: "Archive demo?" });
      expect(await ask.innerText()).toContain(
        "All 3 chats in /work/demo leave the sidebar. Their agents keep running, and you can bring the project, or any one chat, back from Archived.",
      );
      await ask.getByRole("button", { name: "Archive project" }).click();
      await expect.poll(() => gwCalls(page, "workspace.set_hidden")).toEqual([expect.objectContaining({ path: "/work/demo", hidden: true })]);
      await expect.poll(() => rail.getByRole("region", { name: "demo" }).count()).toBe(0);
      expect(problems).toEqual([]);
    });
  });

  it("a project's menu opened while its terminal is on its way stays open as the terminal opens", async () => {
    await withPage({ bridge: three }, async (page, problems) => {
      const openNow = viewOf(page);
      const rail = page.getByRole("navigation", { name: "Sidebar" });
      const head = rail.getByRole("region", { name: "demo" }).getByRole("button", { name: /^demo(?! options)/ });
      // The native side holds the shell's opening until the project's menu is open again.
      const opening = await page.evaluateHandle(() => (window as unknown as { __fakeBridge: { hold(c: string): { release(): void } } }).__fakeBridge.hold("terminal_open"));
      await head.click({ button: "right" });
      await page.getByRole("menu", { name: "Project options" }).getByRole("menuitem", { name: "Terminal in demo" }).click();
      await expect.poll(openNow).toEqual({ kind: "terminal", hostId: "local", cwd: "/work/demo" });
      await expect.poll(() => calls(page, "terminal_open")).toHaveLength(1);
      await head.hover();
      await rail.getByRole("button", { name: "demo options" }).click();
      const menu = page.getByRole("menu", { name: "Project options" });
      await menu.waitFor();
      await opening.evaluate((h) => h.release());
      await expect.poll(() => page.locator(".cx-term .xterm-rows").innerText()).toContain("palvenor@host:~$");
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      expect(await menu.count()).toBe(1);
      await menu.getByRole("menuitem", { name: "Rename" }).click();
      await rail.getByRole("textbox", { name: "Project name" }).waitFor();
      expect(problems).toEqual([]);
    });
  });

  it("the keyboard walks the rail: arrows open chats and keep the focus, Left and Right fold, Enter and typing go to the composer", async () => {
    await withPage({ bridge: three }, async (page, problems) => {
      const openNow = viewOf(page);
      const rail = page.getByRole("navigation", { name: "Sidebar" });
      const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent ?? "");
      await rail.getByRole("button", { name: /^First chat/ }).click();
      await expect.poll(openNow).toEqual(expect.objectContaining({ sessionId: "c1" }));
      await page.getByRole("textbox", { name: "Message" }).waitFor();
      await rail.getByRole("button", { name: /^First chat/ }).focus();
      await page.keyboard.press("ArrowDown");
      await expect.poll(openNow).toEqual(expect.objectContaining({ sessionId: "c2" }));
      await page.getByRole("textbox", { name: "Message" }).waitFor();
      expect(await focused()).toMatch(/^Second chat/);
      await page.keyboard.press("End");
      await expect.poll(openNow).toEqual(expect.objectContaining({ sessionId: "c3" }));
      // Left goes to the project, Left again collapses it, Right opens it again.
      await page.keyboard.press("ArrowLeft");
      expect(await focused()).toMatch(/^demo/);
      await page.keyboard.press("ArrowLeft");
      await expect.poll(() => rail.getByRole("button", { name: /^First chat/ }).count()).toBe(0);
      await page.keyboard.press("ArrowRight");
      await rail.getByRole("button", { name: /^First chat/ }).waitFor();
      await page.keyboard.press("Home");
      await page.keyboard.press("ArrowDown");
      await expect.poll(openNow).toEqual(expect.objectContaining({ sessionId: "c1" }));
      // The open chat's highlight sits on its row.
      await expect
        .poll(() =>
          page.evaluate(() => {
            const h = document.querySelector(".cx-side-highlight")?.getBoundingClientRect();
            const r = document.querySelector("[data-rail-item][data-open]")?.getBoundingClientRect();
            return h && r ? Math.round(h.top - r.top) : null;
          }),
        )
        .toBe(0);
      // Enter on the open chat moves to the composer; a typed letter does too, and lands there.
      await page.keyboard.press("Enter");
      expect(await focused()).toBe("Message");
      await rail.getByRole("button", { name: /^First chat/ }).focus();
      await page.keyboard.type("hi");
      expect(await focused()).toBe("Message");
      expect(await page.getByRole("textbox", { name: "Message" }).inputValue()).toBe("hi");
      expect(problems).toEqual([]);
    });
  });

  it("holding Control numbers the rows after 100 ms; a digit opens its row; letting go hides the numbers", async () => {
    await withPage({ bridge: three }, async (page, problems) => {
      const openNow = viewOf(page);
      const rail = page.getByRole("navigation", { name: "Sidebar" });
      await rail.getByRole("button", { name: /^Third chat/ }).waitFor();
      await page.keyboard.down("Control");
      await expect.poll(() => rail.locator(".cx-side-number").allInnerTexts()).toEqual(["1", "2", "3"]);
      await page.keyboard.press("3");
      await expect.poll(openNow).toEqual(expect.objectContaining({ kind: "chat", sessionId: "c3" }));
      await page.keyboard.up("Control");
      await expect.poll(() => rail.locator(".cx-side-number").count()).toBe(0);
      // Another key while held hides the numbers and blocks the digits until let go.
      await page.keyboard.down("Control");
      await rail.locator(".cx-side-number").first().waitFor();
      await page.keyboard.press("j");
      await expect.poll(() => rail.locator(".cx-side-number").count()).toBe(0);
      await page.keyboard.press("1");
      await page.keyboard.up("Control");
      expect(await openNow()).toEqual(expect.objectContaining({ sessionId: "c3" }));
      expect(problems).toEqual([]);
    });
  });

  it("on a touch device a chat's menu also shows its status and facts", async () => {
    const chats = { chats: [{ id: "c1", title: "Touch chat", fields: { created_at_ms: Date.now() - 3_600_000, branch: "feat/touch", pinned_at: 1 } }] };
    await withPage({ bridge: { machines: {}, chats }, touch: true, viewport: { width: 1000, height: 700 } }, async (page, problems) => {
      const rail = page.getByRole("navigation", { name: "Sidebar" });
      // No pointer comes first on a touch screen: the options button is there at once.
      await rail.getByRole("button", { name: "Options for Touch chat" }).click();
      const menu = page.getByRole("menu", { name: "Chat options" });
      await menu.waitFor();
      const card = menu.locator(".cx-am-card");
      expect(await card.locator(".cx-am-card-status").innerText()).toBe("Idle · pinned");
      expect(await card.locator("dt").allInnerTexts()).toEqual(expect.arrayContaining(["Started", "Agent", "Branch", "Workspace", "Machine"]));
      expect(await card.innerText()).toContain("feat/touch");
      expect(await card.innerText()).toContain("1 hour ago");
      expect(problems).toEqual([]);
    });
  });
});
