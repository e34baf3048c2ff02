import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { corpusText, xssPayloads } from "./corpus";
import { failNext, gwCalls, openChat } from "./fakeChats";
import { browserSuite } from "./harness";
import { assertInert, clickEverything } from "./inert";

const { withPage } = browserSuite();
const shots = resolve(import.meta.dirname, "..", "test-results");
beforeAll(() => mkdirSync(shots, { recursive: true }));

const me = { handle: "m1/s1", title: "Planner", agent_id: "echo", machine_name: "This machine" };
const helper = { handle: "m1/s2", title: "Helper", agent_id: "echo", machine_name: "This machine" };
let at = 1_700_000_000_000;
const message = (o: Record<string, unknown>) => ({ message: { type: "agent_message", ...o }, at_ms: (at += 1000) });
const receipt = (message_id: string, state: string, o: Record<string, unknown> = {}) => ({
  message: { type: "agent_message_delivery", receipt: { message_id, state, ...o } },
});
const row = (page: Page, text: string) => page.locator("[data-agent-message]").filter({ hasText: text });
const uuidId = /^app-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe("messages between chats in Chromium", () => {
  it("shows incoming and outgoing messages with their delivery; Reply, Check delivery, Send again… and Retry go by collab.*", async () => {
    const messages = [
      message({ message_id: "in1", from: helper, to: me, direction: "in", text: "Can you review **this**?" }),
      message({ message_id: "in2", from: { ...helper, title: "Docs", machine_name: "Far box", handle: "far/s7" }, to: me, direction: "in", human: true, text: "From a person" }),
      message({ message_id: "out1", from: me, to: helper, direction: "out", human: true, text: "Ship the fix", reply_to: "in1" }),
      message({ message_id: "out2", from: me, to: helper, direction: "out", human: true, text: "Try again later" }),
      message({ message_id: "out3", from: me, to: helper, direction: "out", text: "Agent's own note" }),
      message({ message_id: "out4", from: me, to: helper, direction: "out", text: "Arrived fine" }),
      receipt("out1", "uncertain", { reason: "the link dropped", request_id: "app-first" }),
      receipt("out2", "failed", { reason: "peer gone", request_id: "app-retry" }),
      receipt("out3", "queued", { waiting: "turn" }),
      receipt("out4", "delivered"),
    ];
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Planner", messages }, { id: "s2", title: "Helper" }] } };
    await withPage({ bridge, viewport: { width: 1100, height: 900 } }, async (page, problems) => {
      const incoming = row(page, "Can you review");
      await incoming.waitFor();
      // Incoming: the sender's label opens its chat, an arrow named "to", the receiving agent, Reply.
      expect(await incoming.locator("strong").innerText()).toBe("this");
      const sender = incoming.getByRole("button", { name: "Open Echo — Helper" });
      expect(await sender.innerText()).toBe("Echo · Helper");
      expect(await incoming.getByRole("img", { name: "to" }).innerText()).toBe("→");
      // A person's message from a chat the page does not list: "You in", its machine, no open button.
      const person = row(page, "From a person");
      expect(await person.locator(".cx-msg-head").innerText()).toMatch(/^You in\s*Echo · Docs · Far box\s*→\s*Echo\s*Reply$/);
      expect(await person.getByRole("button", { name: /^Open/ }).count()).toBe(0);
      expect(await person.locator(".cx-msg-peer").getAttribute("title")).toBe("Echo — Docs on Far box");
      // Outgoing: "You" or the agent, the recipient; delivery lines by state.
      // (A copy sent below shows as a row of its own, after this one.)
      const uncertain = row(page, "Ship the fix").first();
      expect(await uncertain.locator(".cx-msg-head").innerText()).toMatch(/^You\s*→\s*Echo · Helper$/);
      const line = uncertain.locator("[data-delivery]");
      expect(await line.innerText()).toMatch(/Delivery unconfirmed\s*· the link dropped\s*Check delivery\s*Open chat\s*Send again…/);
      expect(await line.locator(".cx-msg-reason").getAttribute("title")).toBe("the link dropped");
      expect(await row(page, "Try again later").locator("[data-delivery]").getByRole("button").allInnerTexts()).toEqual(["Retry"]);
      const agents = row(page, "Agent's own note");
      expect(await agents.locator(".cx-msg-head").innerText()).toMatch(/^Echo\s*→/);
      expect(await agents.locator("[data-delivery]").innerText()).toBe("Waiting for this turn to finish");
      expect(await row(page, "Arrived fine").locator("[data-delivery]").count()).toBe(0);
      await page.screenshot({ path: join(shots, "chat-messages-between-chats.png") });

      // Reply puts the sender on the composer as the destination, focused; the send goes by collab.send.
      await incoming.getByRole("button", { name: "Reply to Helper" }).click();
      const chip = page.locator("[data-composer-destination]");
      await chip.waitFor();
      expect(await chip.locator(".cx-composer-dest-to").innerText()).toBe("Reply to");
      expect(await chip.locator(".cx-composer-dest-title").innerText()).toBe("Helper");
      const box = page.getByRole("textbox", { name: "Message" });
      expect(await box.evaluate((el) => el === document.activeElement)).toBe(true);
      await page.keyboard.type("Looks good");
      await page.keyboard.press("Enter");
      await expect.poll(() => gwCalls(page, "collab.send")).toHaveLength(1);
      const [reply] = await gwCalls(page, "collab.send");
      expect(reply).toEqual({ session_id: "s1", to: "m1/s2", text: "Looks good", reply_to: "in1", request_id: expect.stringMatching(uuidId), report: false, hops: 0 });
      await expect.poll(() => chip.count()).toBe(0);
      expect(await gwCalls(page, "session.prompt")).toEqual([]);
      // The sent message comes in just now: it slides in and pulses; delivered, it has no delivery line.
      const sent = row(page, "Looks good");
      await sent.waitFor();
      expect(await sent.getAttribute("class")).toContain("cx-message-in");
      expect(await sent.locator(".cx-msg-bubble").getAttribute("class")).toContain("cx-chip-pulse");
      expect(await sent.locator("[data-delivery]").count()).toBe(0);
      expect(await incoming.getAttribute("class")).not.toContain("cx-message-in");

      // Send again… asks first; Send copy sends with a new request id and closes the group.
      await line.getByRole("button", { name: "Send again…" }).click();
      const group = uncertain.getByRole("group", { name: "Send a new copy" });
      expect(await group.innerText()).toContain("It may already have arrived; a copy could reach it twice.");
      await group.getByRole("button", { name: "Cancel" }).click();
      expect(await group.count()).toBe(0);
      await line.getByRole("button", { name: "Send again…" }).click();
      await page.screenshot({ path: join(shots, "chat-message-send-again.png") });
      await group.getByRole("button", { name: "Send copy" }).click();
      await expect.poll(() => gwCalls(page, "collab.send")).toHaveLength(2);
      const copy = (await gwCalls(page, "collab.send"))[1];
      expect(copy).toEqual({ session_id: "s1", to: "m1/s2", text: "Ship the fix", reply_to: "in1", request_id: expect.stringMatching(uuidId), report: false, hops: 0 });
      expect(copy?.request_id).not.toBe("app-first");
      await expect.poll(() => group.count()).toBe(0);
      await expect.poll(() => row(page, "Ship the fix").count()).toBe(2);

      // Retry reuses the receipt's request id; a failure says so.
      const failed = row(page, "Try again later").first();
      await failNext(page, "collab.send", { type: "rpc", code: -32000, message: "still gone" });
      await failed.getByRole("button", { name: "Retry" }).click();
      await page.getByText("Couldn’t send: still gone").waitFor();
      await expect.poll(async () => failed.getByRole("button", { name: "Retry" }).isEnabled()).toBe(true);
      await failed.getByRole("button", { name: "Retry" }).click();
      await expect.poll(() => gwCalls(page, "collab.send")).toHaveLength(4);
      expect((await gwCalls(page, "collab.send")).slice(2).map((p) => [p.request_id, p.text, p.reply_to])).toEqual([
        ["app-retry", "Try again later", null], ["app-retry", "Try again later", null],
      ]);
      // The failed attempt sent nothing; the one that went through is one message.
      await expect.poll(() => row(page, "Try again later").count()).toBe(2);

      // Check delivery: it arrived meanwhile, so the toast says so and the line goes.
      await line.getByRole("button", { name: "Check delivery" }).click();
      await page.getByText("Delivered", { exact: true }).waitFor();
      expect(await gwCalls(page, "collab.message_status")).toEqual([{ session_id: "s1", message_id: "out1" }]);
      await expect.poll(() => line.count()).toBe(0);

      // The sender's label opens its chat.
      await sender.click();
      await page.getByRole("heading", { name: "Helper" }).waitFor();
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("Check delivery shows what the gateway says now, and a failed check changes nothing", async () => {
    const messages = [
      message({ message_id: "out1", from: me, to: helper, direction: "out", human: true, text: "Where is it" }),
      receipt("out1", "uncertain", { reason: "no answer" }),
    ];
    const chats = { chats: [{ id: "s1", title: "Planner", messages }], receipts: { out1: { state: "queued", waiting: "paused" } } };
    await withPage({ bridge: { machines: {}, chats } }, async (page, problems) => {
      const line = row(page, "Where is it").locator("[data-delivery]");
      await line.waitFor();
      // The recipient's chat is not listed here: no "Open chat".
      expect(await line.getByRole("button").allInnerTexts()).toEqual(["Check delivery", "Send again…"]);
      await failNext(page, "collab.message_status", { type: "rpc", code: -32000, message: "gateway busy" });
      await line.getByRole("button", { name: "Check delivery" }).click();
      await page.getByText("Couldn’t check: gateway busy").waitFor();
      expect(await line.innerText()).toContain("Delivery unconfirmed");
      await line.getByRole("button", { name: "Check delivery" }).click();
      // The line shows the answer in place of the message's own receipt.
      await expect.poll(() => line.innerText()).toBe("Reception paused");
      await page.locator("[data-sonner-toast]").filter({ hasText: "Reception paused" }).waitFor();
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("hostile message texts, titles and reasons stay text", async () => {
    const bad = xssPayloads[1]!;
    const peer = { handle: "far/x", title: bad, agent_id: bad, machine_name: bad };
    const messages = [
      message({ message_id: "h1", from: peer, to: me, direction: "in", human: true, text: corpusText }),
      message({ message_id: "h2", from: me, to: peer, direction: "out", human: true, text: corpusText }),
      receipt("h2", "uncertain", { reason: corpusText }),
      message({ message_id: "h3", from: me, to: peer, direction: "out", human: true, text: bad }),
      receipt("h3", "failed", { reason: bad }),
    ];
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Planner", messages }] } };
    await withPage({ bridge, viewport: { width: 1100, height: 4000 } }, async (page) => {
      await row(page, "Not delivered").waitFor();
      expect(await page.locator("section[aria-label='Chat']").innerText()).toContain("<script>window.__xss");
      await assertInert(page);
      await clickEverything(page, ".cx-chat-list");
      await assertInert(page);
    }, openChat("s1"));
  }, 120_000);
});
