import { describe, expect, it } from "vitest";
import { openChat } from "./fakeChats";
import { browserSuite } from "./harness";

const { withPage } = browserSuite();

const t0 = Date.now() - 600_000;
const at = (ms: number) => ({ started_at_ms: t0 + ms, ended_at_ms: t0 + ms + 10 });
const workItems = [
  { item_id: "u1", turn_id: "t1", ...at(0), payload: { type: "user_message", content: [{ type: "text", text: "Build it" }] } },
  { item_id: "c1", turn_id: "t1", ...at(1000), payload: { type: "command_exec", command: "make", output: "ok" } },
  { item_id: "c2", turn_id: "t1", ...at(3000), payload: { type: "command_exec", command: "make test", output: "ok" } },
  { item_id: "e1", turn_id: "t1", ...at(4000), payload: { type: "error", message: "disk almost full" } },
  { item_id: "a1", turn_id: "t1", ...at(6000), payload: { type: "agent_message", content: [{ type: "text", text: "Built" }] } },
];

describe("the chat view's header and transcript settings in Chromium", () => {
  it("a compact transcript leaves out the work rows but keeps what needs attention; without the setting they show", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Compact chat", items: workItems }, { id: "s2", title: "Other", items: workItems }] } };
    const storage = { "gw.onboarded": "true", "gw.settings": JSON.stringify({ compactByDefault: true }) };
    await withPage({ bridge, storage }, async (page, problems) => {
      await page.locator(".cx-row-agent").getByText("Built").waitFor();
      await page.locator("[data-user-bubble]").getByText("Build it").waitFor();
      await page.getByText("disk almost full").waitFor();
      expect(await page.locator('[data-row-kind="activity"]').count()).toBe(0);
      expect(await page.locator(".cx-row-elapsed").count()).toBe(0);
      expect(problems).toEqual([]);
    }, openChat("s1"));
    await withPage({ bridge }, async (page, problems) => {
      await page.locator(".cx-row-agent").getByText("Built").waitFor();
      await page.locator('[data-row-kind="activity"]').first().waitFor();
      await page.locator(".cx-row-elapsed").waitFor();
      expect(problems).toEqual([]);
    }, openChat("s2"));
  });

  it("the details toggle carries a dot while the closed panel has live content", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Busy chat", state: "running" }, { id: "s2", title: "Quiet chat" }] } };
    await withPage({ bridge, viewport: { width: 800, height: 700 } }, async (page, problems) => {
      const toggle = page.getByRole("button", { name: "Show chat details" });
      await toggle.waitFor();
      await toggle.locator("[data-live-dot]").waitFor();
      await toggle.click();
      await expect.poll(() => page.locator("[data-live-dot]").count()).toBe(0);
      expect(problems).toEqual([]);
    }, openChat("s1"));
    await withPage({ bridge, viewport: { width: 800, height: 700 } }, async (page) => {
      await page.getByRole("heading", { name: "Quiet chat" }).waitFor();
      await page.getByRole("button", { name: "Show chat details" }).waitFor();
      expect(await page.locator("[data-live-dot]").count()).toBe(0);
    }, openChat("s2"));
  });

  it("on macOS the hidden sidebar's control keeps room for the window buttons; elsewhere it is the button alone", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "A chat" }] } };
    const storage = { "gw.onboarded": "true", "gw.sidebarOpen": "false" };
    const mac = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)";
    await withPage({ bridge, storage, userAgent: mac }, async (page) => {
      await page.getByRole("button", { name: "Show sidebar" }).waitFor();
      const room = await page.locator(".cx-hdr .cx-side-prefix").evaluate((el) => el.getBoundingClientRect().width);
      expect(room).toBe(50);
    }, openChat("s1"));
    await withPage({ bridge, storage }, async (page) => {
      await page.getByRole("button", { name: "Show sidebar" }).waitFor();
      expect(await page.locator(".cx-side-prefix").count()).toBe(0);
    }, openChat("s1"));
  });

  it("on a narrow window the chat's options open as a bottom sheet over a scrim, ending with Cancel", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "A chat" }] } };
    await withPage({ bridge, viewport: { width: 500, height: 800 } }, async (page, problems) => {
      const options = page.getByRole("button", { name: "Chat options" });
      await options.click();
      const sheet = page.locator("[data-cx-sheet]");
      await sheet.waitFor();
      expect(await sheet.getAttribute("aria-label")).toBe("Chat options");
      expect(await page.locator(".cx-am-scrim").count()).toBe(1);
      const box = await sheet.boundingBox();
      expect(box && Math.round(box.y + box.height)).toBe(800);
      const rows = await sheet.getByRole("menuitem").allInnerTexts();
      expect(rows.at(-1)).toBe("Cancel");
      await sheet.getByRole("menuitem", { name: "Cancel" }).click();
      await sheet.waitFor({ state: "detached" });
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("the Find in chat entry names its shortcut in the platform's key names", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "A chat" }] } };
    const mac = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)";
    for (const [userAgent, hint] of [[mac, "⌘F"], [undefined, "Ctrl+F"]] as const) {
      await withPage({ bridge, ...(userAgent ? { userAgent } : {}) }, async (page, problems) => {
        await page.getByRole("button", { name: "Chat options" }).click();
        const entry = page.getByRole("menuitem", { name: /^Find in chat/ });
        expect(await entry.locator("kbd").innerText()).toBe(hint);
        expect(problems).toEqual([]);
      }, openChat("s1"));
    }
  });

  it("on a touch device the composer leaves the focus alone as the chat opens; with a mouse it takes it", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "A chat" }] } };
    await withPage({ bridge, touch: true, viewport: { width: 400, height: 800 } }, async (page) => {
      await page.getByRole("heading", { name: "A chat" }).waitFor();
      const box = page.getByRole("textbox", { name: "Message" });
      await expect.poll(() => box.isEnabled(), { timeout: 15_000 }).toBe(true);
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      expect(await page.evaluate(() => document.activeElement?.tagName)).not.toBe("TEXTAREA");
    }, openChat("s1"));
    await withPage({ bridge }, async (page) => {
      await page.getByRole("heading", { name: "A chat" }).waitFor();
      await expect.poll(() => page.evaluate(() => document.activeElement?.tagName), { timeout: 15_000 }).toBe("TEXTAREA");
    }, openChat("s1"));
  });
});
