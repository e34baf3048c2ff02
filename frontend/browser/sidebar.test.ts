// The sidebar's own controls in the built page: its resize edge and its foot.
import { beforeAll, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { calls, gwCalls, openChat } from "./fakeChats";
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
      expect(problems).toEqual([]);
    }, openChat("s1"));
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
      const head = rail.getByRole("region", { name: "demo" }).getByRole("button", { name: /^demo/ });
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
      const head = rail.getByRole("region", { name: "demo" }).getByRole("button", { name: /^demo/ });
      await head.dblclick();
      const projectName = rail.getByRole("textbox", { name: "Project name" });
      await projectName.fill("Demo app");
      await projectName.press("Enter");
      await page.getByText("Renamed to “Demo app”").waitFor();
      await rail.getByRole("region", { name: "Demo app" }).waitFor();
      await rail.getByRole("region", { name: "Demo app" }).getByRole("button", { name: /^Demo app/ }).dblclick();
      await projectName.fill("  ");
      await projectName.press("Enter");
      await page.getByText("Project name cleared").waitFor();
      expect(await gwCalls(page, "workspace.set_label")).toEqual([{ path: "/work/demo", label: "Demo app" }, { path: "/work/demo", label: null }]);
      await rail.getByRole("region", { name: "demo" }).waitFor();
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });
});
