import { describe, expect, it } from "vitest";
import { gwCalls, openChat } from "./fakeChats";
import { browserSuite } from "./harness";

const { withPage } = browserSuite();

const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
const t0 = Date.now() - 3_600_000;
let n = 0;
const said = (type: string, turn: string, content: unknown[]) => {
  n += 1;
  return { item_id: `i${n}`, turn_id: turn, started_at_ms: t0 + n * 1000, ended_at_ms: t0 + n * 1000 + 10, payload: { type, content } };
};
const text = (t: string) => ({ type: "text", text: t });
const answers = (turn: string, count: number) =>
  Array.from({ length: count }, (_, i) => said("agent_message", turn, [text(`Answer ${turn}.${i}\n\n${"A line of the answer. ".repeat(12)}`)]));

describe("the chat view's strips in Chromium", () => {
  it("pins the request that scrolled away, not a message sent into the running turn; it expands to all of the request", async () => {
    const image = { type: "image", media_type: "image/png", base64: png };
    const first = said("user_message", "t1", [
      text(`First request ${"with a great many words to say about the build ".repeat(8)}`),
      { type: "issue_reference", provider: "github", key: "#7", title: "Flaky build", url: "https://github.com/acme/web/issues/7", text: "Issue #7" },
      { type: "file_reference", path: "src/build.ts", workspace_path: "/work/demo" },
      image, image, image, image, image, image,
    ]);
    const items = [
      first, ...answers("t1", 12),
      said("user_message", "t2", [text("Second request")]), ...answers("t2", 3),
      said("user_message", "t2", [text("A steer into the second turn")]), ...answers("t2", 8),
    ];
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Long chat", items }] } };
    await withPage({ bridge, viewport: { width: 1100, height: 700 } }, async (page, problems) => {
      const strip = page.getByRole("region", { name: "Current request" });
      const list = page.locator(".cx-chat-list");
      await page.getByText("Answer t2.7", { exact: false }).waitFor();
      // Items a snapshot brings belong to no turn; the second turn's messages arriving live name
      // theirs, which tells the steer from the request.
      const sub = ((await gwCalls(page, "session.attach")).find((a) => a.session_id === "s1" && a.level === "full") as { subscription_id: string }).subscription_id;
      const live = items.filter((i) => i.turn_id === "t2" && i.payload.type === "user_message").map((i, k) => ({
        host_id: "local", method: "event",
        params: { subscription_id: sub, seq: k + 1, event: { seq: k + 1, at_ms: t0, payload: { type: "item_completed", item_id: i.item_id, turn_id: "t2", item: i.payload } } },
      }));
      await page.evaluate((batch) => (window as unknown as { __fakeBridge: { pushGatewayBatch(i: unknown[]): void } }).__fakeBridge.pushGatewayBatch(batch), live);
      // At the end the second request is pinned; the steer after it is not.
      await expect.poll(() => strip.innerText(), { timeout: 10_000 }).toContain("Second request");
      expect(await strip.innerText()).not.toContain("A steer");
      // Back at the top nothing is pinned.
      await list.evaluate((el) => el.scrollTo({ top: 0 }));
      await expect.poll(() => strip.count()).toBe(0);
      // Down a little, past the first request: it is pinned, on one line with four thumbnails.
      await expect.poll(async () => {
        await list.evaluate((el) => el.scrollBy({ top: 150 }));
        return strip.count();
      }, { timeout: 10_000 }).toBe(1);
      expect(await strip.innerText()).toContain("First request");
      expect(await strip.getByText("+2").count()).toBe(1);
      expect(await strip.getByText("6 image attachments").count()).toBe(1);
      expect(await strip.locator(".cx-thumb").count()).toBe(4);
      expect(await strip.getByText("build.ts").count()).toBe(0);
      // A click on the issue chip opens the chip, not the strip.
      await strip.getByRole("button", { name: "#7 Flaky build: what the agent received" }).click();
      await page.getByRole("dialog", { name: "#7 Flaky build" }).waitFor();
      expect(await page.getByRole("region", { name: "Current request content" }).count()).toBe(0);
      await page.keyboard.press("Escape");
      // A click on the strip expands it: the whole text, the file and the images at full size.
      await strip.locator(".cx-req-line").click();
      const content = page.getByRole("region", { name: "Current request content" });
      await content.waitFor();
      expect(await content.getByRole("img", { name: "Message attachment" }).count()).toBe(6);
      expect(await content.getByText("build.ts").count()).toBe(1);
      await strip.getByRole("button", { name: "Collapse request" }).click();
      await expect.poll(() => content.count()).toBe(0);
      await strip.getByRole("button", { name: "Expand request" }).waitFor();
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("says reception is paused and resumes it", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Paused chat", messages: [{ type: "reception_changed", paused: true }] }, { id: "s2", title: "Open chat" }] } };
    await withPage({ bridge }, async (page, problems) => {
      const notice = page.getByRole("status").filter({ hasText: "Reception paused" });
      await notice.waitFor();
      expect(await notice.getAttribute("title")).toBe("Stop paused it: messages from other chats wait until you resume or send a prompt here.");
      await notice.getByRole("button", { name: "Resume" }).click();
      await expect.poll(() => gwCalls(page, "collab.set_reception")).toEqual([{ session_id: "s1", paused: false }]);
      await expect.poll(() => notice.count()).toBe(0);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("opens what the agent received of another chat under its chip, start aligned, 6 px below, 470 px wide", async () => {
    const items = [said("user_message", "t1", [text("See this"), { type: "chat_reference", session_id: "s2", title: "Fix the build", agent_id: "echo", machine_name: "Laptop", text: "x" }])];
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Refs", items }, { id: "s2", title: "Fix the build" }] } };
    // Wide enough that the panel fits to the right of the chip in the right-hand bubble.
    await withPage({ bridge, viewport: { width: 1700, height: 800 } }, async (page, problems) => {
      const chip = page.getByRole("button", { name: "Chat Fix the build: what the agent received" });
      await chip.click();
      const panel = page.getByRole("dialog", { name: "What the agent received" });
      await panel.getByText("Read-only", { exact: false }).waitFor();
      const c = await chip.boundingBox();
      const p = await panel.boundingBox();
      expect(c && p).toBeTruthy();
      expect(Math.abs((p?.x ?? 0) - (c?.x ?? 0))).toBeLessThan(1);
      expect(Math.abs((p?.y ?? 0) - ((c?.y ?? 0) + (c?.height ?? 0) + 6))).toBeLessThan(1);
      expect(Math.round(p?.width ?? 0)).toBe(470);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });
});
