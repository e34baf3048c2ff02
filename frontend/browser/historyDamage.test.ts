import { beforeAll, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { openChat } from "./fakeChats";
import { browserSuite } from "./harness";

const { withPage } = browserSuite();
const shots = resolve(import.meta.dirname, "..", "test-results");
beforeAll(() => mkdirSync(shots, { recursive: true }));

const damage = "Part of this chat's local history is damaged: 4,096 bytes (corrupt gzip stream does not have a matching checksum), so the events stored there are missing.";

// A chat's local history as the native side reads it around a damaged member: enough answers
// to fill the list, so that the notice has the transcript under it and the composer below.
const t0 = 1_700_000_000_000;
const answer = (i: number) => ({
  seq: i + 1,
  at_ms: t0 + i * 1000,
  payload: {
    type: "item_completed",
    item_id: `a${i}`,
    turn_id: `t${i}`,
    item: { type: "agent_message", content: [{ type: "text", text: `Kept answer ${i}. ${"What the agent said then. ".repeat(6)}` }] },
  },
});
const history = {
  meta: { id: "s1", title: "Damaged chat" },
  events: Array.from({ length: 24 }, (_, i) => answer(i)),
  last_seq: 24,
  synced_at_ms: t0 + 30_000,
  unlisted_ms: null,
  damage,
};

/** Opens chat s1 on a machine that stays offline, so that its local history is read. */
const openOffline = async (page: Page) => {
  await openChat("s1")(page);
  await page.addInitScript((reply) => {
    type Bridge = { handle(cmd: string, h: () => unknown): void };
    (window as unknown as { __fakeBridge: Bridge }).__fakeBridge.handle("history_read", () => reply);
  }, history);
};

describe("what a damaged local history lost, in Chromium", () => {
  it.each([
    { width: 1280, theme: "light" },
    { width: 1280, theme: "dark" },
    { width: 500, theme: "light" },
    { width: 500, theme: "dark" },
  ] as const)("is said once inside the chat, above the transcript and clear of the composer, at $width px, $theme", async ({ width, theme }) => {
    const bridge = { machines: { connectError: "no route to host" }, chats: { chats: [] } };
    const storage = { "gw.onboarded": "true", "gw.sidebarOpen": "false", "gw.settings": JSON.stringify({ appearance: theme }) };
    await withPage({ bridge, storage, viewport: { width, height: 720 } }, async (page, problems) => {
      const chat = page.getByRole("region", { name: "Chat" });
      const notice = chat.getByRole("status").filter({ hasText: "local history is damaged" });
      await notice.waitFor();
      await chat.getByText("Kept answer 23.", { exact: false }).waitFor();
      // The native side's sentence, as text and only once.
      expect(await notice.count()).toBe(1);
      expect(await notice.innerText()).toBe(damage);
      const box = async (selector: string) => {
        const b = await page.locator(selector).first().boundingBox();
        expect(b, selector).toBeTruthy();
        return b!;
      };
      const n = (await notice.boundingBox())!;
      const section = await box(".cx-chat");
      const list = await box(".cx-chat-body");
      const composer = await box(".cx-composer");
      // Within the chat's width and on screen, wholly above the transcript and the composer.
      expect(n.x).toBeGreaterThanOrEqual(section.x - 0.5);
      expect(n.x + n.width).toBeLessThanOrEqual(section.x + section.width + 0.5);
      expect(n.y).toBeGreaterThanOrEqual(section.y);
      expect(n.y + n.height).toBeLessThanOrEqual(list.y + 0.5);
      expect(n.y + n.height).toBeLessThanOrEqual(composer.y);
      // Nothing is drawn over the notice, and the notice over nothing of the composer.
      const topmostAt = (x: number, y: number, selector: string) =>
        page.evaluate(([px, py, sel]) => document.elementFromPoint(px as number, py as number)?.closest(sel as string) !== null, [x, y, selector] as const);
      expect(await topmostAt(n.x + n.width / 2, n.y + n.height / 2, "[role=status]")).toBe(true);
      expect(await topmostAt(composer.x + composer.width / 2, composer.y + composer.height / 2, ".cx-composer")).toBe(true);
      expect(await page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe(theme);
      await page.screenshot({ path: join(shots, `history-damage-${width}-${theme}.png`) });
      expect(problems).toEqual([]);
    }, openOffline);
  });
});
