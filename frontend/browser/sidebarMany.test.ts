// A sidebar of 1,000 chats: only the groups near the visible part are drawn, and the keyboard,
// the Tab stop and the open chat's highlight still reach every row.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openChat } from "./fakeChats";
import { browserSuite } from "./harness";

const { withPage } = browserSuite();

// 250 projects of 4 chats (fewer than a project shows before its "more" line): every chat has a row.
const perProject = 4;
const chatCount = 1000;
const now = Date.now();
const chats = Array.from({ length: chatCount }, (_, i) => ({
  id: `c${i}`,
  title: `Chat ${i}`,
  fields: { created_at_ms: 1 + i, last_prompt_ms: now - i * 1000, workspace_path: `/work/p${Math.floor(i / perProject)}` },
}));
const bridge = { machines: {}, chats: { chats } };
const viewport = { width: 1280, height: 700 };

const focusedLabel = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent ?? "");
const focusedItem = (page: Page) => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.railItem ?? null);
/** The rail's `j`th item: each project's header, then its chats. */
const itemKey = (j: number) => {
  const p = Math.floor(j / (perProject + 1));
  const at = j % (perProject + 1);
  return at === 0 ? `project:local\u0000/work/p${p}` : `chat:local:c${p * perProject + at - 1}`;
};
const drawnRows = (page: Page) => page.locator("nav.cx-sidebar .cx-side-row").count();
const drawnRow = (page: Page, title: string) => page.locator(`nav.cx-sidebar [data-rail-item="chat:local:${title.replace("Chat ", "c")}"]`).count();
const scrollRail = (page: Page, to: "top" | "bottom") =>
  page.locator(".cx-side-projects").evaluate((el, where) => {
    el.scrollTop = where === "top" ? 0 : el.scrollHeight;
  }, to);

describe("a sidebar of 1,000 chats", () => {
  it("draws far fewer rows than it lists, and draws them soon after a reload", async () => {
    await withPage({ bridge, viewport }, async (page, problems) => {
      await page.getByRole("button", { name: /^Chat 0,/ }).waitFor();
      // When the first row was drawn after a reload, from the navigation's start.
      await page.addInitScript(() => {
        const w = window as unknown as { __rowsAtMs?: number };
        const look = () => {
          if (document.querySelector(".cx-side-row")) w.__rowsAtMs = performance.now();
          else requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      });
      await page.reload();
      await page.getByRole("button", { name: /^Chat 0,/ }).waitFor();
      const rowsAtMs = await page.evaluate(() => (window as unknown as { __rowsAtMs?: number }).__rowsAtMs);
      const rows = await drawnRows(page);
      const buttons = await page.locator("nav.cx-sidebar .cx-side-projects button").count();
      console.log(`1,000 chats: rows drawn ${Math.round(rowsAtMs ?? -1)} ms after the reload's start; ${rows} rows and ${buttons} buttons in the list`);
      expect(rows).toBeGreaterThan(0);
      expect(rows).toBeLessThan(200);
      // Scrolled to its end, the last rows are drawn and the first ones are not.
      await scrollRail(page, "bottom");
      await page.getByRole("button", { name: /^Chat 999,/ }).waitFor();
      await expect.poll(() => drawnRow(page, "Chat 0")).toBe(0);
      expect(await drawnRows(page)).toBeLessThan(200);
      expect(problems).toEqual([]);
    }, openChat("c0"));
  });

  it("End, Home and the arrow keys reach and focus rows that are not drawn yet", async () => {
    await withPage({ bridge, viewport }, async (page, problems) => {
      const first = page.getByRole("button", { name: /^Chat 0,/ });
      await first.waitFor();
      await first.focus();
      expect(await drawnRow(page, "Chat 999")).toBe(0);
      await page.keyboard.press("End");
      await expect.poll(() => focusedLabel(page)).toMatch(/^Chat 999,/);
      await page.keyboard.press("Home");
      await expect.poll(() => focusedLabel(page)).toMatch(/^p0/);
      await expect.poll(() => drawnRow(page, "Chat 999")).toBe(0);
      // Down walks past the drawn groups: project 12's first chat is the 62nd item.
      expect(await drawnRow(page, "Chat 48")).toBe(0);
      for (let j = 1; j <= 61; j += 1) {
        await page.keyboard.press("ArrowDown");
        await expect.poll(() => focusedItem(page)).toBe(itemKey(j));
      }
      expect(await focusedLabel(page)).toMatch(/^Chat 48,/);
      await page.keyboard.press("ArrowUp");
      await expect.poll(() => focusedLabel(page)).toMatch(/^p12/);
      expect(problems).toEqual([]);
    }, openChat("c0"));
  });

  it("the Tab stop survives its row being scrolled out and back, and the open chat keeps its highlight", async () => {
    await withPage({ bridge, viewport }, async (page, problems) => {
      const rail = page.getByRole("navigation", { name: "Sidebar" });
      const second = rail.getByRole("button", { name: /^Chat 1,/ });
      await second.waitFor();
      await second.focus();
      await scrollRail(page, "bottom");
      await page.getByRole("button", { name: /^Chat 999,/ }).waitFor();
      await expect.poll(() => drawnRow(page, "Chat 1")).toBe(0);
      // Tab from the control before the list lands on the item focused last, brought back in.
      await rail.getByRole("button", { name: "Search chats" }).focus();
      await page.keyboard.press("Tab");
      await expect.poll(() => focusedLabel(page)).toMatch(/^Chat 1,/);
      // Only that item is the stop.
      const stops = () =>
        rail.locator(".cx-side-projects").evaluate((list) => [list, ...list.querySelectorAll<HTMLElement>("button, [tabindex]")].filter((e) => e.tabIndex >= 0).map((e) => e.dataset.railItem ?? e.className));
      await expect.poll(stops).toEqual(["chat:local:c1"]);
      // The open chat's row is highlighted after the list is scrolled away and back.
      await scrollRail(page, "bottom");
      await page.getByRole("button", { name: /^Chat 999,/ }).waitFor();
      await scrollRail(page, "top");
      const openRow = rail.locator(".cx-side-row[aria-current=page]");
      await openRow.waitFor();
      expect(await openRow.getAttribute("aria-label")).toMatch(/^Chat 0,/);
      await expect
        .poll(() =>
          page.evaluate(() => {
            const h = document.querySelector(".cx-side-highlight")?.getBoundingClientRect();
            const r = document.querySelector("[data-rail-item][data-open]")?.getBoundingClientRect();
            return h && r ? [Math.round(h.top - r.top), Math.round(h.height - r.height)] : null;
          }),
        )
        .toEqual([0, 0]);
      expect(problems).toEqual([]);
    }, openChat("c0"));
  });
});
