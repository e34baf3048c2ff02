import { beforeAll, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { corpusText, xssPayloads } from "./corpus";
import { attachedSubscription, calls, expectSameReading, failNext, floodItems, flush, gwCalls, openChat, pushFlood, readingAnchor, scrollSettled, step } from "./fakeChats";
import { browserSuite } from "./harness";
import { assertInert, clickEverything, openerCalls } from "./inert";

const { withPage } = browserSuite();
const shots = resolve(import.meta.dirname, "..", "test-results");
beforeAll(() => mkdirSync(shots, { recursive: true }));

const agentPixel = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

const agentText = (i: number, text: string) => ({
  item_id: `i${i}`,
  payload: { type: i % 2 === 0 ? "user_message" : "agent_message", content: [{ type: "text", text }] },
  streaming: false,
  started_at_ms: 1_700_000_000_000 + i * 1000,
  ended_at_ms: 1_700_000_000_000 + i * 1000 + 10,
});

/** The gateway's issue 12 of the folder's repository, "In review", answered from before the page
 * loads (the page asks for it as its chat opens, which may be before a test's first step). */
const answerIssue12 = (page: Page) =>
  page.addInitScript(() => {
    type Gw = { on(h: string, m: string, f: (p: Record<string, unknown>) => unknown): void };
    const g = (window as unknown as { __fakeBridge: { gateway: Gw } }).__fakeBridge.gateway;
    g.on("*", "issue.get", () => ({
      provider: "github", key: "#12", number: 12, url: "https://github.com/me/proj/issues/12", title: "Dark mode", state: "open", state_label: "In review",
      labels: [], updated_at_ms: 1, assigned_to_me: true, body: "", comments: [], branch_name: null,
    }));
  });
/** Chat s1 opens as the page loads, with issue 12 answered. */
const openIssueChat = async (page: Page) => {
  await openChat("s1")(page);
  await answerIssue12(page);
};

describe("the chat view in Chromium", () => {
  it("an offline machine's chat offers Connect: one attempt at a time, and the chat comes back live", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Echo chat" }] } };
    await withPage({ bridge }, async (page, problems) => {
      await page.getByRole("heading", { name: "Echo chat" }).waitFor();
      const box = page.getByRole("textbox", { name: "Message" });
      await expect.poll(() => box.isEnabled()).toBe(true);
      const before = (await calls(page, "host_connect")).length;
      await page.evaluate(() => {
        type Bridge = { pushGatewayBatch(i: unknown): void; hold(c: string): { release(): void } };
        const b = (window as unknown as { __fakeBridge: Bridge }).__fakeBridge;
        (window as unknown as { __release: () => void }).__release = b.hold("host_connect").release;
        b.pushGatewayBatch([{ host_id: "local", method: "gateway.connection_error", params: { message: "gone", fatal: false } }]);
      });
      const banner = page.getByRole("status").filter({ hasText: "Machine offline — showing the last known state" });
      await banner.waitFor();
      await expect.poll(() => box.isEnabled()).toBe(false);
      await banner.getByRole("button", { name: "Connect" }).click();
      const connecting = banner.getByRole("button", { name: "Connecting…" });
      await connecting.waitFor();
      expect(await connecting.isDisabled()).toBe(true);
      await connecting.click({ force: true });
      expect(await calls(page, "host_connect")).toEqual([...Array(before).fill(expect.anything()), { hostId: "local" }]);
      await page.evaluate(() => (window as unknown as { __release: () => void }).__release());
      await banner.waitFor({ state: "detached" });
      await expect.poll(() => box.isEnabled()).toBe(true);
      expect(await calls(page, "host_connect")).toHaveLength(before + 1);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("sends a prompt, shows it at once and streams the agent's answer into the transcript", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Echo chat" }] } };
    await withPage({ bridge }, async (page, problems) => {
      await page.getByRole("heading", { name: "Echo chat" }).waitFor();
      await page.getByText("No messages yet — describe what you want to build or fix.").waitFor();
      const box = page.getByRole("textbox", { name: "Message" });
      await expect.poll(() => box.getAttribute("placeholder")).toBe("Reply to Echo…");
      await box.fill("hello streaming world");
      await box.press("Enter");
      // The message shows before the gateway says anything, and the box is empty again.
      await page.locator("[data-user-bubble]").getByText("hello streaming world").waitFor();
      expect(await box.inputValue()).toBe("");
      expect(await gwCalls(page, "session.prompt")).toEqual([{ session_id: "s1", content: [{ type: "text", text: "hello streaming world" }] }]);
      // The turn starts, then "hello", " " and "streaming" arrive.
      for (let i = 0; i < 4; i += 1) await step(page);
      await page.locator("[data-streaming]").getByText("hello streaming", { exact: false }).waitFor();
      await page.getByRole("button", { name: "Stop" }).waitFor();
      await page.screenshot({ path: join(shots, "chat-streaming.png") });
      await flush(page);
      await page.locator(".cx-row-agent:not([data-streaming])").getByText("hello streaming world").waitFor();
      await expect.poll(() => page.getByRole("button", { name: "Stop" }).count()).toBe(0);
      expect(await page.locator("[data-user-bubble]").count()).toBe(1);
      await page.screenshot({ path: join(shots, "chat-light.png") });
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("a chat at its end keeps following it through a flood of streamed messages, and stays where the user scrolled up to", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Echo chat" }] } };
    await withPage({ bridge }, async (page, problems) => {
      await page.getByRole("heading", { name: "Echo chat" }).waitFor();
      await page.getByRole("textbox", { name: "Message" }).waitFor();
      const sub = await attachedSubscription(page);
      const inView = (text: string) =>
        page.evaluate((t) => {
          const list = document.querySelector(".cx-chat-list")?.getBoundingClientRect();
          const el = [...document.querySelectorAll(".cx-chat-list p")].find((p) => p.textContent?.includes(t));
          const r = el?.getBoundingClientRect();
          return !!list && !!r && r.bottom <= list.bottom + 1 && r.bottom > list.top;
        }, text);
      const first = floodItems(sub, 40, 60, "first-flood-end");
      const flooded = await pushFlood(page, first, 300, "first-flood-end");
      expect(flooded.jumpShown).toBe(false);
      await expect.poll(() => inView("first-flood-end")).toBe(true);
      // The user turns the wheel up: more messages come, the list stays where it is.
      const box = await page.locator(".cx-chat-list").boundingBox();
      await page.mouse.move(box!.x + box!.width / 2, box!.y + box!.height / 2);
      await page.mouse.wheel(0, -800);
      const jump = page.getByRole("button", { name: "Jump to latest" });
      await jump.waitFor();
      const scrollTop = () => page.locator(".cx-chat-list").evaluate((el) => el.scrollTop);
      await expect.poll(scrollTop).toBeGreaterThan(0);
      // What is read there, once the wheel's scroll is over: rows measured above may move the
      // scroll position, never what shows.
      await scrollSettled(page);
      const away = await readingAnchor(page);
      const second = floodItems(sub, 3, 20, "second-flood-end", 1000 + first.length, "more");
      await page.evaluate((items) => (window as unknown as { __fakeBridge: { pushGatewayBatch(i: unknown[]): void } }).__fakeBridge.pushGatewayBatch(items), second);
      await page.waitForTimeout(400); // the live batch is applied and drawn
      await expectSameReading(page, away);
      expect(await jump.isVisible()).toBe(true);
      await jump.click();
      await expect.poll(() => inView("second-flood-end")).toBe(true);
      await jump.waitFor({ state: "detached" });
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("a chat scrolled up in the moment after it was brought down to a new row stays where the user scrolled to", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Echo chat" }] } };
    await withPage({ bridge }, async (page, problems) => {
      await page.getByRole("textbox", { name: "Message" }).waitFor();
      const sub = await attachedSubscription(page);
      const first = floodItems(sub, 40, 60, "first-flood-end");
      await pushFlood(page, first, 300, "first-flood-end");
      await scrollSettled(page);
      // A new row brings the list down to its end; in the same moment the user turns the wheel
      // up, to rows drawn and measured only then.
      await page.evaluate((items) => {
        const list = document.querySelector<HTMLElement>(".cx-chat-list")!;
        const fake = (window as unknown as { __fakeBridge: { pushGatewayBatch(i: unknown[]): void } }).__fakeBridge;
        return new Promise<void>((done) => {
          const top = list.scrollTop;
          const onScroll = () => {
            if (list.scrollTop <= top) return;
            list.removeEventListener("scroll", onScroll);
            list.dispatchEvent(new WheelEvent("wheel", { deltaY: -1500, bubbles: true }));
            list.scrollTop -= 1500;
            done();
          };
          list.addEventListener("scroll", onScroll);
          fake.pushGatewayBatch(items);
        });
      }, floodItems(sub, 1, 1, "new-row-end", 1000 + first.length, "new"));
      await scrollSettled(page);
      expect(await page.locator(".cx-chat-list").evaluate((el) => el.scrollHeight - el.clientHeight - el.scrollTop)).toBeGreaterThan(1000);
      const away = await readingAnchor(page);
      await page.getByRole("button", { name: "Jump to latest" }).waitFor();
      await expectSameReading(page, away);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("a chat scrolled up by a script (no wheel, key or touch) stops following its end, and new output leaves it there", async () => {
    const items = Array.from({ length: 60 }, (_, i) => agentText(i, `entry ${i} ${"with words to wrap the line ".repeat(6)}`));
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Scripted chat", items }] } };
    await withPage({ bridge }, async (page, problems) => {
      await page.getByText("entry 59", { exact: false }).waitFor();
      const list = page.locator(".cx-chat-list");
      const jump = page.getByRole("button", { name: "Jump to latest" });
      await expect.poll(() => list.evaluate((el) => el.scrollHeight - el.clientHeight - el.scrollTop)).toBeLessThan(2);
      // Rows still measured would carry a move of their size: the script moves a settled list.
      await scrollSettled(page);
      expect(await jump.count()).toBe(0);
      await list.evaluate((el) => {
        el.scrollTop -= 1500;
      });
      await jump.waitFor();
      await scrollSettled(page);
      const away = await readingAnchor(page);
      const sub = await attachedSubscription(page);
      await page.evaluate(
        (more) => (window as unknown as { __fakeBridge: { pushGatewayBatch(i: unknown[]): void } }).__fakeBridge.pushGatewayBatch(more),
        floodItems(sub, 3, 10, "scripted-end"),
      );
      await page.waitForTimeout(400); // the live batch is applied and drawn
      await expectSameReading(page, away);
      expect(await jump.isVisible()).toBe(true);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("a following chat whose list component moves it up by itself (scrollBy, as its fix of measured rows does) keeps following", async () => {
    const items = Array.from({ length: 60 }, (_, i) => agentText(i, `entry ${i} ${"with words to wrap the line ".repeat(6)}`));
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Flooded chat", items }] } };
    await withPage({ bridge }, async (page, problems) => {
      await page.getByText("entry 59", { exact: false }).waitFor();
      const list = page.locator(".cx-chat-list");
      const distance = () => list.evaluate((el) => el.scrollHeight - el.clientHeight - el.scrollTop);
      await expect.poll(distance).toBeLessThan(2);
      await scrollSettled(page);
      // Under a flood of rows the list component moved by many screens with no change of height.
      await list.evaluate((el) => el.scrollBy({ top: -1500 }));
      await expect.poll(distance).toBeLessThan(2);
      const sub = await attachedSubscription(page);
      await page.evaluate(
        (more) => (window as unknown as { __fakeBridge: { pushGatewayBatch(i: unknown[]): void } }).__fakeBridge.pushGatewayBatch(more),
        floodItems(sub, 3, 10, "own-move-end"),
      );
      await page.getByText("own-move-end", { exact: false }).waitFor();
      await expect.poll(distance).toBeLessThan(2);
      expect(await page.getByRole("button", { name: "Jump to latest" }).count()).toBe(0);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("puts a refused prompt back into the box and shows why", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Echo chat" }] } };
    await withPage({ bridge }, async (page) => {
      const box = page.getByRole("textbox", { name: "Message" });
      await page.getByText("No messages yet — describe what you want to build or fix.").waitFor();
      await failNext(page, "session.prompt", { type: "rpc", code: -32000, message: "agent is busy" });
      await box.fill("try this");
      await box.press("Enter");
      await page.getByRole("alert").getByText("agent is busy").waitFor();
      await expect.poll(() => box.inputValue()).toBe("try this");
      expect(await page.locator("[data-user-bubble]").count()).toBe(0);
    }, openChat("s1"));
  });

  it("with Enter set to insert a line, Enter adds a line and Ctrl+Enter sends", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Echo chat" }] } };
    const storage = { "gw.onboarded": "true", "gw.settings": JSON.stringify({ sendOnEnter: false }) };
    await withPage({ bridge, storage }, async (page) => {
      const box = page.getByRole("textbox", { name: "Message" });
      await page.getByText("No messages yet — describe what you want to build or fix.").waitFor();
      await box.fill("one");
      await box.press("Enter");
      await box.pressSequentially("two");
      expect(await box.inputValue()).toBe("one\ntwo");
      expect(await gwCalls(page, "session.prompt")).toEqual([]);
      await box.press("Control+Enter");
      await expect.poll(() => gwCalls(page, "session.prompt")).toEqual([{ session_id: "s1", content: [{ type: "text", text: "one\ntwo" }] }]);
    }, openChat("s1"));
  });

  it("Ctrl+L puts the focus in the message box, except while an overlay is open", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Echo chat" }] } };
    await withPage({ bridge }, async (page) => {
      const box = page.getByRole("textbox", { name: "Message" });
      await page.getByText("No messages yet — describe what you want to build or fix.").waitFor();
      const boxFocused = () => box.evaluate((el) => el === document.activeElement);
      await page.getByRole("heading", { name: "Echo chat" }).click();
      await box.evaluate((el) => el.blur());
      await page.keyboard.press("Control+l");
      await expect.poll(boxFocused).toBe(true);
      // With the search palette open the keys stay in its field.
      await page.getByRole("button", { name: "Search chats" }).first().click();
      const field = page.getByRole("combobox", { name: "Search chats" });
      await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
      await page.keyboard.press("Control+l");
      await page.waitForTimeout(100);
      expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
      expect(await boxFocused()).toBe(false);
    }, openChat("s1"));
  });

  it("the pickers hint at their keys with a keyboard, not on a touch screen", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Echo chat", fields: { workspace_path: "/work/demo" } }], files: ["src/app.ts"] } };
    for (const touch of [false, true]) {
      await withPage({ bridge, touch }, async (page) => {
        const box = page.getByRole("textbox", { name: "Message" });
        await page.getByText("No messages yet — describe what you want to build or fix.").waitFor();
        await box.fill("see @app");
        await page.getByRole("listbox", { name: "Agents, chats and workspace files" }).waitFor();
        expect(await page.locator(".cx-picker-hints").allInnerTexts(), `touch ${String(touch)}`).toEqual(touch ? [] : [expect.stringMatching(/↑↓\s+navigate\s+↵\s+insert\s+esc\s+dismiss/)]);
      }, openChat("s1"));
    }
  });

  it("a picker opens only at a plain caret: not over selected text, nor while an input method composes", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Echo chat", fields: { workspace_path: "/work/demo" } }], files: ["src/app.ts"] } };
    await withPage({ bridge }, async (page) => {
      const box = page.getByRole("textbox", { name: "Message" });
      const picker = page.getByRole("listbox", { name: "Agents, chats and workspace files" });
      await page.getByText("No messages yet — describe what you want to build or fix.").waitFor();
      await box.fill("see @app");
      await picker.waitFor();
      // Selecting the typed query (the caret still ends after it) closes the picker; the caret
      // alone again brings it back.
      await box.press("Shift+ArrowLeft");
      await expect.poll(() => picker.count()).toBe(0);
      await box.press("ArrowRight");
      await picker.waitFor();
      await box.evaluate((b: HTMLTextAreaElement) => b.select());
      await expect.poll(() => picker.count()).toBe(0);
      await box.press("End");
      await picker.waitFor();
      // An input method's composition keeps it closed until the composition ends.
      await box.dispatchEvent("compositionstart", { data: "" });
      await expect.poll(() => picker.count()).toBe(0);
      await box.dispatchEvent("compositionend", { data: "" });
      await picker.waitFor();
    }, openChat("s1"));
  });

  it("the browser's own undo and redo go through the composer's history", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Echo chat" }] } };
    await withPage({ bridge }, async (page) => {
      const box = page.getByRole("textbox", { name: "Message" });
      await page.getByText("No messages yet — describe what you want to build or fix.").waitFor();
      const history = (inputType: string) =>
        box.evaluate((el, t) => el.dispatchEvent(new InputEvent("beforeinput", { inputType: t, bubbles: true, cancelable: true })), inputType);
      await box.fill("hello");
      await box.fill("hello world");
      // Taken by the composer (cancelled), the text steps back and forth.
      expect(await history("historyUndo")).toBe(false);
      await expect.poll(() => box.inputValue()).toBe("hello");
      expect(await history("historyRedo")).toBe(false);
      await expect.poll(() => box.inputValue()).toBe("hello world");
      // Other input is left to the browser.
      expect(await history("insertText")).toBe(true);
    }, openChat("s1"));
  });

  it("lists the chats in the sidebar and opens the one clicked", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "First" }, { id: "s2", title: "Second" }] } };
    await withPage({ bridge }, async (page) => {
      await page.getByRole("heading", { name: "First" }).waitFor();
      const side = page.getByRole("navigation", { name: "Sidebar" });
      await side.getByRole("button", { name: /^Second, Echo/ }).click();
      await page.getByRole("heading", { name: "Second" }).waitFor();
      expect(await side.getByRole("button", { name: /^Second, Echo/ }).getAttribute("aria-current")).toBe("page");
    }, openChat("s1"));
  });

  it("shows a long chat from its end and pages older items in when scrolled to the top", async () => {
    const items = Array.from({ length: 400 }, (_, i) => agentText(i, `message number ${i}`));
    const bridge = { machines: {}, chats: { chats: [{ id: "long", title: "Long chat", items }], tail: 300 } };
    await withPage({ bridge, colorScheme: "dark" }, async (page) => {
      await page.getByText("message number 399").waitFor();
      expect(await page.getByText("message number 0", { exact: true }).count()).toBe(0);
      await page.screenshot({ path: join(shots, "chat-dark.png") });
      const scroller = page.locator(".cx-chat-list");
      // Scroll up until the first item shows; each pass at the top pages in what is before it.
      await expect
        .poll(async () => {
          await scroller.evaluate((el) => el.scrollTo({ top: 0 }));
          return page.getByText("message number 0", { exact: true }).count();
        }, { timeout: 20_000 })
        .toBe(1);
      expect(await gwCalls(page, "session.items")).toEqual([expect.objectContaining({ session_id: "long", before: 100 })]);
    }, openChat("long"));
  });

  it("reads a failed older page again after a pause, without another scroll", async () => {
    // A tail well over twelve screens high: nothing is read before the scroll.
    const items = Array.from({ length: 700 }, (_, i) => agentText(i, `message number ${i}`));
    const bridge = { machines: {}, chats: { chats: [{ id: "long", title: "Long chat", items }], tail: 600 } };
    await withPage({ bridge }, async (page) => {
      await page.getByText("message number 699").waitFor();
      await failNext(page, "session.items", { type: "rpc", code: -32000, message: "gateway busy" });
      await page.locator(".cx-chat-list").evaluate((el) => el.scrollTo({ top: 0 }));
      await expect.poll(() => gwCalls(page, "session.items").then((c) => c.length)).toBe(1);
      await page.locator(".cx-chat-older").waitFor({ state: "attached" });
      // No scroll from here on: the read is made again and its page put in front.
      await page.locator(".cx-chat-older").waitFor({ state: "detached", timeout: 10_000 });
      expect(await gwCalls(page, "session.items")).toEqual([expect.objectContaining({ before: 100 }), expect.objectContaining({ before: 100 })]);
      await page.locator(".cx-chat-list").evaluate((el) => el.scrollTo({ top: 0 }));
      await page.getByText("message number 0", { exact: true }).waitFor();
    }, openChat("long"));
  });

  it("rows scrolled into view from above come in at their estimated height: the list corrects its scroll for none", async () => {
    // Every kind of Markdown block, with one-line paragraphs (their wrapping is the one guess).
    const answer = (i: number) => [
      ...(i % 3 === 0 ? [`${"#".repeat(1 + (i % 4))} Step ${i}`] : []),
      `Step **${i}** changes \`mod_${i}.ts\`, see [the notes](https://example.com/a/long/path/to/the/notes/of/step/${i}).`,
      ...(i % 2 === 0 ? ["```ts\n" + Array.from({ length: 2 + (i % 7) }, (_, l) => `const v${l} = ${i};`).join("\n") + "\n```"] : []),
      ...(i % 4 === 1 ? ["- one\n- two\n- three"] : []),
      ...(i % 5 === 2 ? ["| a | b |\n|---|---|\n| 1 | 2 |"] : []),
      ...(i % 6 === 5 ? ["## Closing heading"] : []),
    ].join("\n\n");
    const items = Array.from({ length: 80 }, (_, i) => ({ ...agentText(1, answer(i)), item_id: `i${i}`, started_at_ms: 1_700_000_000_000 + i * 1000 }));
    const bridge = { machines: {}, chats: { chats: [{ id: "tall", title: "Tall chat", items }], tail: 80 } };
    await withPage({ bridge }, async (page) => {
      await page.getByText("Step 79", { exact: false }).first().waitFor();
      const corrections = await page.locator(".cx-chat-list").evaluate(async (el) => {
        let count = 0;
        const own = el.scrollBy.bind(el);
        el.scrollBy = ((a?: ScrollToOptions | number, b?: number) => {
          count += 1;
          if (typeof a === "number") own(a, b ?? 0);
          else own(a);
        }) as typeof el.scrollBy;
        const frame = () => new Promise((r) => requestAnimationFrame(r));
        for (let n = 0; n < 400 && el.scrollTop > 0; n += 1) {
          el.scrollTop -= 300;
          await frame();
          await frame();
        }
        return count;
      });
      expect(corrections).toBe(0);
      await page.getByText("Step 0", { exact: false }).first().waitFor();
    }, openChat("tall"));
  });

  it("a short tail opened at its end reads the page before it without a scroll; \"Loading earlier messages\" shows once paging has started and stays mounted while the view redraws", async () => {
    // A hundred short rows are within twelve screens of the top; more before them than one older
    // page brings in, so the line stays after the first.
    const items = Array.from({ length: 1000 }, (_, i) => agentText(i, `line ${i}`));
    const bridge = { machines: {}, chats: { chats: [{ id: "long", title: "Long chat", items }], tail: 100 } };
    await withPage({ bridge }, async (page, problems) => {
      await page.getByText("line 999", { exact: true }).waitFor();
      const older = page.locator(".cx-chat-older");
      // The first page asked for is the one before the loaded end.
      await expect.poll(() => gwCalls(page, "session.items").then((c) => c[0])).toEqual(expect.objectContaining({ session_id: "long", before: 900 }));
      await older.waitFor({ state: "attached" });
      // The list stays at its end while the page goes in front.
      await page.getByText("line 999", { exact: true }).waitFor();
      await page.locator(".cx-chat-list").evaluate((el) => el.scrollTo({ top: 0 }));
      await page.waitForTimeout(300); // the page is put in front
      expect(await older.count()).toBe(1);
      await older.evaluate((el) => el.setAttribute("data-seen", ""));
      // Opening the terminal drawer redraws the whole view; the line is the same node afterwards.
      await page.getByRole("button", { name: "Show terminal" }).click();
      await page.getByRole("button", { name: "Hide terminal" }).first().waitFor();
      expect(await page.locator(".cx-chat-older[data-seen]").count()).toBe(1);
      expect(problems).toEqual([]);
    }, openChat("long"));
  });

  it("finds in the whole chat: older pages load before counting, matches step with Enter and wrap, the match is marked", async () => {
    const items: unknown[] = Array.from({ length: 700 }, (_, i) => agentText(i, `message number ${i}`));
    // One match far back (not in the first snapshot), one in a command's output, two in the tail,
    // which is well over twelve screens high: nothing older is read before find opens.
    items[3] = agentText(3, "an early Needle in the hay");
    items[680] = {
      item_id: "cmd", payload: { type: "command_exec", command: "grep -r hay", output: "src/a.ts: needle found\nsrc/b.ts: nothing" },
      started_at_ms: 1_700_000_380_000, ended_at_ms: 1_700_000_380_500,
    };
    items[698] = agentText(698, "needle and NEEDLE");
    const bridge = { machines: {}, chats: { chats: [{ id: "long", title: "Long chat", items }], tail: 600 } };
    await withPage({ bridge }, async (page, problems) => {
      await page.getByText("message number 699").waitFor();
      const box = page.getByRole("textbox", { name: "Message" });
      await box.focus();
      expect(await gwCalls(page, "session.items")).toEqual([]);
      await page.keyboard.press("Control+f");
      const find = page.locator("[data-transcript-search]");
      await find.waitFor();
      await expect.poll(() => find.evaluate((el) => el === document.activeElement)).toBe(true);
      await find.fill("NEEDLE");
      const counter = page.locator(".cx-find-count");
      // The count covers the whole chat: the page before the snapshot was fetched for it.
      await expect.poll(() => counter.innerText()).toBe("1 of 4");
      expect(await gwCalls(page, "session.items")).toEqual([expect.objectContaining({ session_id: "long", before: 100 })]);
      const current = page.locator("[data-search-current]");
      await current.getByText("an early Needle in the hay").waitFor();
      const marked = () => page.evaluate(() => {
        const h = (CSS as unknown as { highlights: Map<string, Iterable<Range>> }).highlights.get("transcript-find");
        return h ? [...h].map((r) => r.toString()) : [];
      });
      await expect.poll(marked).toEqual(["Needle"]);
      // The match's marker, drawn left of its row, is not clipped by the rows' containment.
      const markerHit = () =>
        current.evaluate((row) => {
          const r = row.getBoundingClientRect();
          return row.contains(document.elementFromPoint(r.left - 11, r.top + r.height / 2));
        });
      await expect.poll(markerHit).toBe(true);
      // The command's output is in a row that opens to show it.
      await find.press("Enter");
      await expect.poll(() => counter.innerText()).toBe("2 of 4");
      await current.locator("pre.cx-row-output").getByText("src/a.ts: needle found", { exact: false }).waitFor();
      await expect.poll(marked).toEqual(["needle"]);
      await find.press("Enter");
      await find.press("Enter");
      await expect.poll(() => counter.innerText()).toBe("4 of 4");
      await expect.poll(marked).toEqual(["NEEDLE"]);
      await find.press("Enter");
      await expect.poll(() => counter.innerText()).toBe("1 of 4");
      await find.press("Shift+Enter");
      await expect.poll(() => counter.innerText()).toBe("4 of 4");
      await page.screenshot({ path: join(shots, "chat-find.png") });
      await find.fill("no such words");
      await expect.poll(() => counter.innerText()).toBe("0 of 0");
      expect(await page.getByRole("button", { name: "Next match" }).isDisabled()).toBe(true);
      await expect.poll(marked).toEqual([]);
      await find.press("Escape");
      await expect.poll(() => find.count()).toBe(0);
      await expect.poll(() => box.evaluate((el) => el === document.activeElement)).toBe(true);
      expect(problems).toEqual([]);
    }, openChat("long"));
  });

  it("the search palette finds chats across machines' lists, filters by status chips and opens the chosen chat", async () => {
    const bridge = {
      machines: {},
      chats: { chats: [{ id: "s1", title: "Fix login" }, { id: "s2", title: "Refactor parser", state: "running" }, { id: "s3", title: "Write docs" }] },
    };
    await withPage({ bridge }, async (page, problems) => {
      await page.getByRole("heading", { name: "Fix login" }).waitFor();
      const box = page.getByRole("textbox", { name: "Message" });
      await box.focus();
      await page.keyboard.press("Control+k");
      const dialog = page.getByRole("dialog", { name: "Search chats" });
      const field = dialog.getByRole("combobox", { name: "Search chats" });
      await field.waitFor();
      await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
      await dialog.getByRole("group", { name: "Recent chats" }).waitFor();
      expect(await dialog.getByRole("group", { name: "Go to" }).getByRole("option").allInnerTexts()).toEqual(
        expect.arrayContaining(["Worktrees", "Archived", "Usage", "Add a machine"]),
      );
      await field.fill("rfpa");
      const options = dialog.getByRole("group", { name: "Chats" }).getByRole("option");
      await expect.poll(() => options.allInnerTexts()).toEqual([expect.stringContaining("Refactor parser")]);
      expect(await options.first().getAttribute("aria-selected")).toBe("true");
      expect(await options.first().locator("b").allInnerTexts()).toEqual(["R", "f", "pa"]);
      await page.screenshot({ path: join(shots, "chat-search.png") });
      // A chip puts its status word into the query and turns the list to chats only.
      await field.fill("");
      await dialog.getByRole("button", { name: "running" }).click();
      await expect.poll(() => field.inputValue()).toBe("status:running");
      await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
      expect(await dialog.getByRole("group", { name: "Go to" }).count()).toBe(0);
      await expect.poll(() => dialog.getByRole("option").allInnerTexts()).toEqual([expect.stringContaining("Refactor parser")]);
      await dialog.getByRole("button", { name: "Clear filters" }).click();
      await expect.poll(() => field.inputValue()).toBe("");
      await field.fill("zzzz");
      await dialog.getByText("No chats match “zzzz”.").waitFor();
      // Escape gives the focus back to the box it came from.
      await field.press("Escape");
      await expect.poll(() => dialog.count()).toBe(0);
      await expect.poll(() => box.evaluate((el) => el === document.activeElement)).toBe(true);
      // Opened from the sidebar, Down and Enter open the second recent chat.
      await page.getByRole("navigation", { name: "Sidebar" }).getByRole("button", { name: "Search chats" }).click();
      await field.waitFor();
      await field.fill("docs");
      await field.press("Enter");
      await page.getByRole("heading", { name: "Write docs" }).waitFor();
      expect(await dialog.count()).toBe(0);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("the details panel shows the goal, the chat's changes with their diffs, sub-agents and usage; docked when wide, an overlay otherwise", async () => {
    const unified = "--- a/src/app.ts\n+++ b/src/app.ts\n@@ -1,2 +1,2 @@\n-const a = 1;\n+const a = 2;\n const b = 3;\n";
    const chat = {
      id: "s1",
      title: "Details chat",
      fields: {
        branch: "feat/login",
        created_at_ms: Date.now() - 65_000,
        goal: { objective: "Make the login work", status: "active", iterations: 2, tokens_used: 1500 },
        usage: { total_tokens: 1200, input_tokens: 1000, output_tokens: 200, cache_read_tokens: 0, cache_write_tokens: 0, cost_usd: 0.5, weekly_used_pct: 42 },
      },
      capabilities: { set_goal: true },
      items: [
        {
          item_id: "t1",
          payload: { type: "tool_call", kind: "task", name: "Task", presentation: { task_label: "Check the tests" }, input: { prompt: "run them" }, output: "All green" },
          started_at_ms: 1_700_000_000_000, ended_at_ms: 1_700_000_030_000,
        },
      ],
    };
    const chats = {
      chats: [chat],
      checkouts: { s1: [{ checkout: "/work/demo", branch: "feat/login", base_ref: "main", landed: "open", ahead: 1, dirty: false }] },
      diffs: { "/work/demo": [{ path: "src/app.ts", unified, status: "M" }] },
    };
    await withPage({ bridge: { machines: {}, chats }, viewport: { width: 1400, height: 800 } }, async (page, problems) => {
      const panel = page.getByRole("complementary", { name: "Chat details" });
      await panel.waitFor();
      expect(await page.getByRole("button", { name: "Show chat details" }).count()).toBe(0);
      await panel.getByText("Make the login work").waitFor();
      expect(await panel.getByText("2 turns").count()).toBe(1);
      await panel.getByText("1 file not in main yet").waitFor();
      expect(await panel.getByText("1 ahead").count()).toBe(1);
      await panel.getByText("Check the tests").waitFor();
      const table = panel.getByRole("table", { name: "Token and estimated cost breakdown" });
      expect(await table.getByRole("row").allInnerTexts()).toEqual([
        expect.stringMatching(/^Token type\s+Tokens\s+Est\. cost$/), expect.stringMatching(/^Uncached input\s+1\.0k\s+—$/),
        expect.stringMatching(/^Cache read\s+0\s+—$/), expect.stringMatching(/^Cache write\s+0\s+—$/), expect.stringMatching(/^Output\s+200\s+—$/),
        expect.stringMatching(/^Unattributed\s+0\s+\$0\.50$/), expect.stringMatching(/^Total\s+1\.2k\s+\$0\.50$/),
      ]);
      expect(await panel.getByText("42%").count()).toBe(1);
      await page.screenshot({ path: join(shots, "chat-details.png") });
      // A file opens its diff; Escape closes the diff and leaves the panel.
      await panel.getByRole("button", { name: /app\.ts/ }).click();
      const dialog = page.getByRole("dialog", { name: "Diff of src/app.ts" });
      await dialog.getByText("const a = 2;").waitFor();
      await page.keyboard.press("Escape");
      await expect.poll(() => dialog.count()).toBe(0);
      expect(await panel.isVisible()).toBe(true);
      expect(await gwCalls(page, "worktree.diff")).toEqual([{ worktree_path: "/work/demo", base_ref: "main" }]);
      // Narrower, the panel is an overlay behind the header's toggle and closes on Escape.
      await page.setViewportSize({ width: 1000, height: 800 });
      await expect.poll(() => panel.count()).toBe(0);
      expect(await page.getByRole("button", { name: "Show chat details" }).getAttribute("title")).toBe("Chat details");
      await page.getByRole("button", { name: "Show chat details" }).click();
      await panel.getByText("Make the login work").waitFor();
      expect(await page.getByRole("button", { name: "Hide chat details" }).getAttribute("title")).toBe("Hide chat details");
      await page.keyboard.press("Escape");
      await expect.poll(() => panel.count()).toBe(0);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("the composer: slash commands, @ files and chats as tokens removed whole, undo, pasted images and the model menu", async () => {
    const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    const bridge = {
      machines: {},
      chats: {
        chats: [
          {
            id: "s1", title: "Composer chat",
            capabilities: {
              commands: [{ name: "review", description: "Review the branch" }, { name: "compact", argument_hint: "[focus]" }],
              set_model: true, set_effort: true, efforts: ["low", "high"],
              model_options: [{ value: "m-fast", label: "Fast" }, { value: "m-deep", label: "Deep", default_effort: "high" }],
            },
            fields: { model: "m-fast", effort: "low" },
          },
          { id: "s2", title: "Other work" },
        ],
        files: ["src/login.ts", "src/logout.ts", "README.md"],
      },
    };
    await withPage({ bridge }, async (page, problems) => {
      const box = page.getByRole("textbox", { name: "Message" });
      await page.getByText("No messages yet — describe what you want to build or fix.").waitFor();
      // "/" at the start lists the commands; Enter inserts the chosen one before the rest.
      await box.fill("/rev");
      const commands = page.getByRole("listbox", { name: "Commands" });
      await expect.poll(() => commands.getByRole("option").allInnerTexts()).toEqual([expect.stringContaining("/review")]);
      await box.press("Enter");
      await expect.poll(() => box.inputValue()).toBe("/review ");
      await box.fill("say /rev");
      expect(await commands.count()).toBe(0);
      // "@" lists chats and files; a file becomes a token.
      await box.fill("look at @logi");
      const picker = page.getByRole("listbox", { name: "Agents, chats and workspace files" });
      await picker.getByRole("option", { name: /login\.ts/ }).waitFor();
      expect(await picker.getByRole("option", { name: /logout/ }).count()).toBe(0);
      await box.press("Enter");
      await expect.poll(() => box.inputValue()).toBe("look at @src/login.ts ");
      // Backspace at the token's end takes the whole token; undo brings it back.
      await box.press("Backspace");
      await box.press("Backspace");
      await expect.poll(() => box.inputValue()).toBe("look at ");
      await box.press("Control+z");
      await expect.poll(() => box.inputValue()).toBe("look at @src/login.ts");
      await box.press("End");
      // A chat is read and attached as a read-only reference.
      await box.pressSequentially(" and @Oth");
      await picker.getByRole("group", { name: "Attach a chat · read-only" }).getByRole("option", { name: /Other work/ }).click();
      await expect.poll(() => box.inputValue()).toBe("look at @src/login.ts and @\"Other work\" ");
      // A pasted image becomes an attachment.
      await box.evaluate((el, data) => {
        const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
        const dt = new DataTransfer();
        dt.items.add(new File([bytes], "dot.png", { type: "image/png" }));
        el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
      }, png);
      await page.getByRole("button", { name: "Remove dot.png" }).waitFor();
      await page.screenshot({ path: join(shots, "chat-composer.png") });
      await box.press("Enter");
      await expect.poll(() => gwCalls(page, "session.prompt")).toHaveLength(1);
      const [sent] = await gwCalls(page, "session.prompt");
      expect(sent?.content).toEqual([
        { type: "image", media_type: "image/png", base64: png },
        { type: "text", text: "look at @src/login.ts and @\"Other work\"" },
        { type: "file_reference", path: "src/login.ts", workspace_path: "/work/demo" },
        expect.objectContaining({ type: "chat_reference", handle: "m1/s2", session_id: "s2", title: "Other work", text: "[Chat Other work]\nUser: hi" }),
      ]);
      expect(await page.getByRole("button", { name: "Remove dot.png" }).count()).toBe(0);
      // The model menu sets the model (and its default effort).
      await page.getByRole("button", { name: "Fast Low" }).click();
      await page.getByRole("menuitem", { name: /^Model/ }).click();
      await page.getByRole("menuitemradio", { name: "Deep" }).click();
      await expect.poll(() => gwCalls(page, "session.set_model")).toEqual([{ session_id: "s1", model: "m-deep" }]);
      await page.getByRole("button", { name: "Deep High" }).waitFor();
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("the @ picker starts an agent or addresses the message to another chat, whose request id a retry of the same text keeps", async () => {
    const bridge = {
      machines: {},
      chats: {
        chats: [
          { id: "s1", title: "Main chat" },
          { id: "s2", title: "Build helper", fields: { parent: { session_id: "s1" }, agent_info: { id: "echo", display_name: "Echo", icon_light: agentPixel } } },
          { id: "s3", title: "Docs" },
        ],
      },
    };
    await withPage({ bridge }, async (page, problems) => {
      const box = page.getByRole("textbox", { name: "Message" });
      await page.getByText("No messages yet — describe what you want to build or fix.").waitFor();
      await box.fill("@");
      const picker = page.getByRole("listbox", { name: "Agents, chats and workspace files" });
      await expect.poll(() => picker.getByRole("group").evaluateAll((gs) => gs.map((g) => g.getAttribute("aria-label")))).toEqual([
        "Start an agent", "Send to a chat", "Attach a chat · read-only",
      ]);
      await expect.poll(() => picker.getByRole("group", { name: "Start an agent" }).getByRole("option").allInnerTexts()).toEqual(["Echo"]);
      // This chat's child comes before the machine's other chats.
      await expect.poll(() => picker.getByRole("group", { name: "Send to a chat" }).getByRole("option").allInnerTexts()).toEqual([
        "Build helper\nEcho", "Docs\nEcho",
      ]);
      // An agent becomes a token.
      await box.press("Enter");
      await expect.poll(() => box.inputValue()).toBe("@Echo ");
      // A chat to send to becomes the destination: the typed text goes, a chip shows where it goes.
      await box.fill("@bui");
      await picker.getByRole("group", { name: "Send to a chat" }).getByRole("option", { name: /Build helper/ }).click();
      await expect.poll(() => box.inputValue()).toBe("");
      const chip = page.locator("[data-composer-destination]");
      expect(await chip.innerText()).toContain("To");
      expect(await chip.getAttribute("title")).toBe("Sends to Echo — Build helper on This machine, not to this chat's agent");
      // The agent's own icon, not its initial.
      expect(await chip.locator("img.cx-agent-icon-light").getAttribute("src")).toBe(agentPixel);
      expect(await chip.locator(".cx-agent-initial").count()).toBe(0);
      expect(await box.getAttribute("placeholder")).toBe("Message Build helper…");
      await box.fill("check the build");
      await page.getByRole("button", { name: "Send to Build helper", exact: true }).waitFor();
      await page.screenshot({ path: join(shots, "chat-destination.png") });
      // Refused once: the text comes back, the chip stays; the same text again keeps its request id.
      await failNext(page, "collab.send", { type: "rpc", code: -32000, message: "peer busy" });
      await box.press("Enter");
      await page.getByRole("alert").getByText("Couldn’t send to “Build helper”: peer busy").waitFor();
      await expect.poll(() => box.inputValue()).toBe("check the build");
      await box.press("Enter");
      await expect.poll(() => gwCalls(page, "collab.send")).toHaveLength(2);
      const [first, second] = await gwCalls(page, "collab.send");
      expect(first).toEqual(expect.objectContaining({ session_id: "s1", to: "m1/s2", text: "check the build", request_id: expect.any(String) }));
      expect(second?.request_id).toBe(first?.request_id);
      // Accepted: the destination is gone and the next message goes to this chat's agent.
      await expect.poll(() => chip.count()).toBe(0);
      expect(await gwCalls(page, "session.prompt")).toEqual([]);
      // "Don’t send to …" clears a destination without sending.
      await box.fill("@doc");
      await picker.getByRole("group", { name: "Send to a chat" }).getByRole("option", { name: /Docs/ }).click();
      await page.getByRole("button", { name: "Don’t send to Docs" }).click();
      await expect.poll(() => chip.count()).toBe(0);
      expect(await box.getAttribute("placeholder")).toBe("Reply to Echo…");
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("the # picker lists the folder's issues, yours and open first, and attaches the chosen one with its text", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Issue chat" }] } };
    await withPage({ bridge }, async (page, problems) => {
      await page.evaluate(() => {
        type Gw = { on(h: string, m: string, f: (p: Record<string, unknown>) => unknown): void };
        const g = (window as unknown as { __fakeBridge: { gateway: Gw } }).__fakeBridge.gateway;
        const day = 86_400_000;
        const issue = (n: number, title: string, o: Record<string, unknown> = {}) => ({
          provider: "github", key: `#${n}`, number: n, url: `https://github.com/me/proj/issues/${n}`, title, state: "open",
          state_label: null, labels: [], updated_at_ms: Date.now() - n * day, assigned_to_me: true, ...o,
        });
        const all = [issue(3, "Fix the login", { labels: ["bug"] }), issue(5, "Old crash", { state: "closed" }), issue(4, "Someone else's", { assigned_to_me: false }), issue(12, "Dark mode")];
        g.on("*", "issue.status", () => ({ cli: "ready", login: "me", repo: "me/proj", detail: null }));
        g.on("*", "issue.list", (p) => ({ issues: all.filter((i) => (p.mine ? i.assigned_to_me : i.title.toLowerCase().includes(String(p.query).toLowerCase()))) }));
        g.on("*", "issue.get", (p) => ({ ...all.find((i) => i.number === p.number), body: "Make it dark.", comments: [], branch_name: null }));
      });
      const box = page.getByRole("textbox", { name: "Message" });
      await page.getByText("No messages yet — describe what you want to build or fix.").waitFor();
      await box.fill("about #");
      const picker = page.getByRole("listbox", { name: "Issues" });
      await expect.poll(() => picker.getByRole("option").allInnerTexts()).toEqual([
        expect.stringMatching(/^#3 Fix the login\s+bug, 3d$/), expect.stringMatching(/^#12 Dark mode/), expect.stringMatching(/^#5 Old crash\s+closed, 5d$/),
      ]);
      expect(await picker.innerText()).toContain("me/proj");
      expect(await picker.innerText()).toContain("gh on This machine");
      expect(await picker.getByRole("group", { name: "Assigned to you" }).count()).toBe(1);
      // A number also looks that issue up, first; Enter attaches it as a token with its text.
      await box.fill("about #12");
      await expect.poll(() => picker.getByRole("option").first().innerText()).toContain("#12 Dark mode");
      await page.screenshot({ path: join(shots, "chat-issues.png") });
      await box.press("Enter");
      await expect.poll(() => box.inputValue()).toBe("about #12 Dark mode ");
      await box.press("Enter");
      await expect.poll(() => gwCalls(page, "session.prompt")).toHaveLength(1);
      const [sent] = await gwCalls(page, "session.prompt");
      expect(sent?.content).toEqual([
        { type: "text", text: "about #12 Dark mode" },
        expect.objectContaining({ type: "issue_reference", provider: "github", key: "#12", title: "Dark mode", text: "Issue #12: Dark mode\nhttps://github.com/me/proj/issues/12\n\nMake it dark." }),
      ]);
      // Nothing matching says so.
      await box.fill("#zzz");
      await picker.getByText("No issue matches zzz").waitFor();
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("opens the chat's folder in the chosen editor, adding the SSH hosts first when the editor needs them", async () => {
    const editors = [{ id: "vscode", name: "VS Code", installed: true }, { id: "zed", name: "Zed", installed: true }, { id: "cursor", name: "Cursor", installed: false }];
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Editor chat" }], editors } };
    await withPage({ bridge }, async (page, problems) => {
      // The header's button (a wide enough window shows the details panel's too, once it is in).
      const header = page.locator("header");
      const open = header.getByRole("button", { name: "Open in VS Code" });
      await open.click();
      await page.getByText("Adds Palvenor hosts to").waitFor();
      await page.getByRole("button", { name: "Add and open" }).click();
      await expect.poll(() => calls(page, "editor_open")).toHaveLength(2);
      expect(await calls(page, "editor_ssh_install")).toHaveLength(1);
      expect((await calls(page, "editor_open"))[1]).toEqual({ editor: "vscode", hostId: "local", path: "/work/demo" });
      await expect.poll(() => page.getByRole("button", { name: "Add and open" }).count()).toBe(0);
      // The other installed editor is in the chat menu; choosing it makes it the chosen one.
      await page.getByRole("button", { name: "Chat options" }).click();
      expect(await page.getByRole("menuitem", { name: "Open in Cursor" }).count()).toBe(0);
      await page.getByRole("menuitem", { name: "Open in Zed" }).click();
      await expect.poll(async () => (await calls(page, "editor_open")).at(-1)).toEqual({ editor: "zed", hostId: "local", path: "/work/demo" });
      await header.getByRole("button", { name: "Open in Zed" }).waitFor();
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("the details panel leads with its own open-in-editor button, whose failed open shows its panel there", async () => {
    const editors = [{ id: "vscode", name: "VS Code", installed: true }];
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Editor chat" }], editors } };
    await withPage({ bridge, viewport: { width: 1400, height: 800 } }, async (page, problems) => {
      const panel = page.getByRole("complementary", { name: "Chat details" });
      const open = panel.getByRole("button", { name: "Open in VS Code" });
      await open.waitFor();
      expect(await open.innerText()).toContain("Open in VS Code");
      expect(await open.getAttribute("title")).toBe("/work/demo");
      // First in the panel, before the goal.
      expect(await panel.locator(".cx-det-scroll > *").first().getByRole("button", { name: "Open in VS Code" }).count()).toBe(1);
      await open.click();
      await page.getByText("Adds Palvenor hosts to").waitFor();
      // The failed open's panel belongs to the button pressed, not to the header's.
      const add = page.getByRole("button", { name: "Add and open" });
      expect(await add.count()).toBe(1);
      await add.click();
      await expect.poll(() => calls(page, "editor_open")).toHaveLength(2);
      await expect.poll(() => add.count()).toBe(0);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("a narrow header puts the compact limit control under the title, opening the whole control; without a limit it shows the agent", async () => {
    const resets = Date.now() + 3 * 3_600_000;
    const limit_wait = { window: "session", resets_at_ms: resets, attempts: 0, alternatives: [] };
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Limited chat", fields: { limit_wait } }, { id: "s2", title: "Free chat" }] } };
    const storage = { "gw.onboarded": "true", "gw.sidebarOpen": "false" };
    await withPage({ bridge, storage, viewport: { width: 420, height: 760 } }, async (page, problems) => {
      await page.getByRole("heading", { name: "Limited chat" }).waitFor();
      const compact = page.getByRole("button", { name: /^Limit reached, resets at / });
      await compact.waitFor();
      await page.screenshot({ path: join(shots, "chat-narrow-limit.png") });
      expect(await compact.innerText()).toMatch(/^Resets at /);
      expect(await page.getByText(/^Limit reached · /).count()).toBe(0);
      await compact.click();
      const panel = page.getByRole("dialog", { name: "Limit reached" });
      await panel.getByText(/^Limit reached · resets at /).waitFor();
      expect(await panel.innerText()).toContain("Nothing is sent until you do.");
      await panel.getByRole("button", { name: "Continue then" }).click();
      await expect.poll(() => gwCalls(page, "session.set_limit_continue")).toEqual([{ session_id: "s1", enabled: true }]);
      expect(problems).toEqual([]);
    }, openChat("s1"));
    await withPage({ bridge, storage, viewport: { width: 420, height: 760 } }, async (page, problems) => {
      await page.getByRole("heading", { name: "Free chat" }).waitFor();
      await page.locator(".cx-hdr-second").getByText("Echo").waitFor();
      expect(await page.getByRole("button", { name: /^Limit reached/ }).count()).toBe(0);
      expect(problems).toEqual([]);
    }, openChat("s2"));
  });

  it("the status bar carries the open chat's limit control, without its prefix on a narrow window, and drops it for a chat without a limit", async () => {
    const limit_wait = { window: "session", resets_at_ms: Date.now() + 3 * 3_600_000, attempts: 0, alternatives: [] };
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Limited chat", fields: { limit_wait } }, { id: "s2", title: "Free chat" }] } };
    for (const [width, scheme] of [[1280, "light"], [500, "dark"]] as const) {
      // The narrow window without its sidebar drawer over the chat.
      const storage = width === 500 ? { "gw.onboarded": "true", "gw.sidebarOpen": "false" } : undefined;
      await withPage({ bridge, storage, viewport: { width, height: 760 }, colorScheme: scheme }, async (page, problems) => {
        await page.getByRole("heading", { name: "Limited chat" }).waitFor();
        const bar = page.locator('footer[aria-label="Status bar"]');
        const limit = bar.getByRole("group", { name: "Chat usage limit" });
        await limit.waitFor();
        await page.screenshot({ path: join(shots, `statusbar-limit-${width}-${scheme}.png`) });
        expect(await limit.innerText()).toMatch(width === 500 ? /^resets at / : /^Limit reached · resets at /);
        expect(await limit.getByText(/resets at/).getAttribute("title")).toContain("Nothing is sent until you do.");
        await limit.getByRole("button", { name: "Continue then" }).click();
        await expect.poll(() => gwCalls(page, "session.set_limit_continue")).toEqual([{ session_id: "s1", enabled: true }]);
        // The status bar stays one line.
        expect(await bar.evaluate((el) => el.scrollHeight <= el.clientHeight + 1)).toBe(true);
        if (width === 1280) {
          await page.getByRole("navigation", { name: "Sidebar" }).getByRole("button", { name: /^Free chat, Echo/ }).click();
          await page.getByRole("heading", { name: "Free chat" }).waitFor();
          await expect.poll(() => limit.count()).toBe(0);
        }
        expect(problems).toEqual([]);
      }, openChat("s1"));
    }
  });

  it("a chat whose agent stopped says so above the composer and restarts it", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Stopped chat", fields: { stopped_reason: "the agent exited (code 137)" } }] } };
    await withPage({ bridge }, async (page, problems) => {
      const banner = page.getByRole("status").filter({ hasText: "Echo stopped" });
      await banner.waitFor();
      expect(await banner.getByText("Echo stopped").getAttribute("title")).toBe("the agent exited (code 137)");
      await banner.getByRole("button", { name: "Restart" }).click();
      await expect.poll(() => gwCalls(page, "session.restart")).toEqual([{ session_id: "s1" }]);
      await expect.poll(() => banner.count()).toBe(0);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("the chat's terminal drawer: its height dragged, kept and reset; maximized and hidden, it comes back at its height", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Drawer chat" }] } };
    await withPage({ bridge, viewport: { width: 1100, height: 800 } }, async (page, problems) => {
      await page.getByRole("button", { name: "Show terminal" }).click();
      const drawer = page.locator(".cx-chat-drawer");
      const height = () => drawer.evaluate((el) => Math.round(el.getBoundingClientRect().height));
      await expect.poll(height).toBe(280);
      const edge = page.getByRole("separator", { name: "Resize terminal" });
      const box = await edge.boundingBox();
      if (!box) throw new Error("no separator");
      await page.mouse.move(box.x + 200, box.y + 3);
      await page.mouse.down();
      await page.mouse.move(box.x + 200, box.y - 97, { steps: 4 });
      expect(await page.evaluate(() => document.documentElement.classList.contains("cx-resizing"))).toBe(true);
      await page.mouse.up();
      await expect.poll(height).toBe(380);
      expect(await page.evaluate(() => document.documentElement.classList.contains("cx-resizing"))).toBe(false);
      expect(await page.evaluate(() => localStorage.getItem("gw.chatTerminalHeight"))).toBe("380");
      // Maximized, then hidden and shown again: back at the stored height, not maximized.
      await page.getByRole("button", { name: "Maximize terminal" }).click();
      await expect.poll(() => drawer.getAttribute("data-maximized")).toBe("");
      await page.getByRole("button", { name: "Hide terminal" }).first().click();
      await expect.poll(() => drawer.count()).toBe(0);
      await page.getByRole("button", { name: "Show terminal" }).click();
      await expect.poll(height).toBe(380);
      expect(await drawer.getAttribute("data-maximized")).toBeNull();
      // A double click on the edge resets the height.
      await edge.dblclick();
      await expect.poll(height).toBe(280);
      // The shortcuts, named in the tooltips: Control+Shift+Enter maximizes; the backquote key goes by
      // its place, so a layout that writes another character there still toggles the drawer.
      expect(await page.locator('[title^="Hide terminal ("]').getAttribute("title")).toBe("Hide terminal (Ctrl+`)");
      expect(await page.getByRole("button", { name: "Maximize terminal" }).getAttribute("title")).toBe("Maximize (Ctrl+Shift+Enter)");
      await page.keyboard.press("Control+Shift+Enter");
      await expect.poll(() => drawer.getAttribute("data-maximized")).toBe("");
      const backquote = (key: string) =>
        page.evaluate((k) => window.dispatchEvent(new KeyboardEvent("keydown", { key: k, code: "Backquote", ctrlKey: true, bubbles: true, cancelable: true })), key);
      await backquote("^");
      await expect.poll(() => drawer.count()).toBe(0);
      await backquote("`");
      await expect.poll(() => drawer.count()).toBe(1);
      expect(await page.locator('[title^="Terminal ("]').count()).toBe(0);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("the details panel's agents: a known peer chat opens, an unknown one unfolds its last messages; the linked issue opens its page", async () => {
    const issue = { provider: "github", key: "#12", title: "Dark mode", url: "https://github.com/me/proj/issues/12" };
    const msg = (i: number, o: Record<string, unknown>) => ({ message: { type: "agent_message", message_id: `m${i}`, text: `note ${i}`, ...o }, at_ms: 1_700_000_000_000 + i });
    const me = { handle: "m1/s1", title: "Details chat" };
    const known = { handle: "m1/s2", title: "Known helper", agent_id: "echo", machine_name: "This machine" };
    const far = { handle: "far/x9", title: "Far helper", agent_id: "codex", machine_name: "Far box" };
    const chats = {
      chats: [
        {
          id: "s1", title: "Details chat", fields: { created_at_ms: Date.now() - 5000, issue, workspace_path: "/work/demo" },
          messages: [
            msg(1, { from: me, to: known, direction: "out" }), msg(2, { from: known, to: me, direction: "in" }),
            msg(3, { from: me, to: far, direction: "out", human: true }), msg(4, { from: far, to: me, direction: "in" }),
          ],
        },
        { id: "s2", title: "Known helper" },
      ],
    };
    await withPage({ bridge: { machines: {}, chats }, viewport: { width: 1400, height: 800 } }, async (page, problems) => {
      const panel = page.getByRole("complementary", { name: "Chat details" });
      // The issue row carries the live state the header found, and opens the issue.
      const issueRow = panel.getByRole("button", { name: "#12 · In review" });
      await issueRow.waitFor();
      await issueRow.click();
      await expect.poll(() => openerCalls(page)).toEqual(["https://github.com/me/proj/issues/12"]);
      // The peer that is not a chat here unfolds its last messages, newest exchange first; its
      // agent, in no agent list here, is "Agent", not its id.
      const farRow = panel.getByRole("button", { name: /Far helper/ });
      expect(await farRow.getAttribute("title")).toBe("Agent — Far helper on Far box · 2 messages exchanged");
      await farRow.click();
      await panel.getByText("You: note 3").waitFor();
      expect(await panel.getByText("Agent: note 4").count()).toBe(1);
      // The known one, its agent by its display name, opens its chat.
      const knownRow = panel.getByRole("button", { name: /Known helper/ });
      expect(await knownRow.getAttribute("title")).toBe("Echo — Known helper on This machine · 2 messages exchanged");
      expect(await knownRow.getAttribute("aria-expanded")).toBeNull();
      await knownRow.click();
      await page.getByRole("heading", { name: "Known helper" }).waitFor();
      expect(problems).toEqual([]);
    }, openIssueChat);
  });

  it("a parent chat opens on the machine that holds it, from the header and the details panel; one on a machine the app does not reach does not open", async () => {
    const saved = JSON.stringify([{ id: "p2p:peer", label: "Peer", addr: "peer" }]);
    const chats = {
      chats: [
        { id: "s1", title: "Child here", host: "local", fields: { parent: { session_id: "pp", title: "Planner" }, workspace_path: "/work/demo" } },
        { id: "pp", title: "Planner", host: "p2p:peer" },
        { id: "s3", title: "Orphan", host: "local", fields: { parent: { session_id: "far1", title: "Far planner", machine_name: "Laptop" } } },
      ],
    };
    const shown = (page: Page) =>
      page.evaluate(() => {
        const h = JSON.parse(sessionStorage.getItem("gw.viewHistory.v1") ?? "{}") as { stack?: Array<{ hostId?: string; sessionId?: string }>; index?: number };
        const v = h.stack?.[h.index ?? 0];
        return `${v?.hostId ?? ""}/${v?.sessionId ?? ""}`;
      });
    await withPage({ storage: { "gw.onboarded": "true", "gw.gateways": saved }, bridge: { machines: {}, chats }, viewport: { width: 1400, height: 800 } }, async (page, problems) => {
      const header = page.locator("header.cx-hdr");
      const panel = page.getByRole("complementary", { name: "Chat details" });
      await page.getByRole("heading", { name: "Child here" }).waitFor();
      // Once the peer's list names the parent, both open it there.
      const panelParent = panel.getByRole("button", { name: /Parent\s*Planner/ });
      await expect.poll(() => panelParent.getAttribute("title")).toMatch(/^Dispatched by “Planner” — .* on Peer$/);
      await panelParent.click();
      await page.getByRole("heading", { name: "Planner" }).waitFor();
      await expect.poll(() => shown(page)).toBe("p2p:peer/pp");
      const side = page.getByRole("navigation", { name: "Sidebar" });
      await side.getByRole("button", { name: /^Child here, / }).click();
      await page.getByRole("heading", { name: "Child here" }).waitFor();
      await header.getByRole("button", { name: "Open “Planner”" }).click();
      await expect.poll(() => shown(page)).toBe("p2p:peer/pp");
      // A parent on a machine that is not connected here says so and does not open.
      await side.getByRole("button", { name: /^Orphan, / }).click();
      await page.getByRole("heading", { name: "Orphan" }).waitFor();
      const farParent = panel.getByRole("button", { name: /Parent\s*Far planner/ });
      await expect.poll(() => farParent.getAttribute("title")).toMatch(/ · a machine this app isn't paired with$/);
      expect(await farParent.isDisabled()).toBe(true);
      const chip = header.locator(".cx-hdr-parent");
      expect(await chip.isDisabled()).toBe(true);
      expect(await chip.getAttribute("title")).toMatch(/ · a machine this app isn't paired with$/);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("the header shows the linked issue with its live state and its pull request, each opening its page", async () => {
    const issue = { provider: "github", key: "#12", title: "Dark mode", url: "https://github.com/me/proj/issues/12", pr: { number: 30, state: "merged", url: "https://github.com/me/proj/pull/30" } };
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Issue chat", fields: { issue } }] } };
    await withPage({ bridge }, async (page, problems) => {
      const header = page.locator("header.cx-hdr");
      const chip = header.getByRole("button", { name: /#12/ });
      await expect.poll(() => chip.innerText()).toBe("#12\nIn review");
      expect(await chip.getAttribute("title")).toBe("Dark mode — Open on GitHub");
      expect(await chip.locator(".cx-issue-icon").getAttribute("data-state")).toBe("open");
      const pr = header.getByRole("button", { name: "→ PR #30 merged" });
      expect(await pr.getAttribute("title")).toBe("Pull request #30, merged — open on the forge");
      await pr.click();
      await chip.click();
      await expect.poll(() => openerCalls(page)).toEqual([
        "https://github.com/me/proj/pull/30", "https://github.com/me/proj/issues/12",
      ]);
      expect(problems).toEqual([]);
    }, openIssueChat);
  });

  it("the header renames in place, its menu finds in the chat and deletes after confirming; the context meter shows the share used", async () => {
    const chat = { id: "s1", title: "Header chat", fields: { usage: { context_tokens: 50_000, context_window: 200_000 } }, items: [agentText(1, "some words here")] };
    const bridge = { machines: {}, chats: { chats: [chat, { id: "s2", title: "Another" }] } };
    await withPage({ bridge }, async (page, problems) => {
      const heading = page.getByRole("heading", { name: "Header chat" });
      await heading.waitFor();
      expect(await page.getByRole("img", { name: "25% of context used · 50.0k / 200k tokens" }).count()).toBe(1);
      await heading.dblclick();
      const field = page.getByRole("textbox", { name: "Chat name" });
      await field.fill("Renamed chat");
      await field.press("Enter");
      await page.getByRole("heading", { name: "Renamed chat" }).waitFor();
      expect(await gwCalls(page, "session.set_title")).toEqual([{ session_id: "s1", title: "Renamed chat" }]);
      const options = page.getByRole("button", { name: "Chat options" });
      await options.click();
      await page.getByRole("menuitem", { name: /Find in chat/ }).click();
      await page.locator("[data-transcript-search]").fill("words");
      await expect.poll(() => page.locator(".cx-find-count").innerText()).toBe("1 of 1");
      await page.locator("[data-transcript-search]").press("Escape");
      await options.click();
      await page.getByRole("menuitem", { name: "Delete chat" }).click();
      const confirm = page.getByRole("alertdialog", { name: "Delete “Renamed chat”?" });
      await confirm.getByRole("button", { name: "Cancel" }).click();
      await expect.poll(() => confirm.count()).toBe(0);
      expect(await gwCalls(page, "session.delete")).toEqual([]);
      await options.click();
      await page.getByRole("menuitem", { name: "Delete chat" }).click();
      await confirm.getByRole("button", { name: "Delete" }).click();
      await expect.poll(() => gwCalls(page, "session.delete")).toEqual([{ session_id: "s1" }]);
      await expect.poll(() => page.getByRole("heading", { name: "Renamed chat" }).count()).toBe(0);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("rows: the sent tooltip, the time a run of work took, undoing a turn's edits, and a chat reference opening its chat", async () => {
    const t0 = Date.now() - 10 * 60_000;
    const at = (ms: number, end = ms + 10) => ({ started_at_ms: t0 + ms, ended_at_ms: t0 + end });
    const diff = "--- a/src/app.ts\n+++ b/src/app.ts\n@@ -1 +1,2 @@\n a\n+b\n";
    const items = [
      {
        item_id: "u1", turn_id: "t1", ...at(0),
        payload: {
          type: "user_message",
          content: [
            { type: "text", text: "Carry on from the build chat" },
            { type: "chat_reference", handle: "m1/s2", session_id: "s2", title: "Fix the build", agent_id: "echo", machine_name: "Laptop", text: "[Chat Fix the build]\nfirst line\n\n\nlast line", fetched_at_ms: Date.now() - 120_000 },
          ],
        },
      },
      { item_id: "c1", turn_id: "t1", ...at(1000, 1500), payload: { type: "command_exec", command: "make", output: "ok" } },
      { item_id: "c2", turn_id: "t1", ...at(2000, 3500), payload: { type: "command_exec", command: "make test", output: "ok" } },
      { item_id: "f1", turn_id: "t1", ...at(4000, 4100), payload: { type: "file_change", path: "src/app.ts", diff: { unified: diff, synthetic_hunks: false } } },
      { item_id: "f2", turn_id: "t1", ...at(4200, 4300), payload: { type: "file_change", path: "docs/notes.md", diff: "" } },
      { item_id: "f3", turn_id: "t1", ...at(4400, 4500), payload: { type: "file_change", path: "src/lib/b.ts", diff: "--- a/src/lib/b.ts\n+++ b/src/lib/b.ts\n@@ -1 +1 @@\n-old b\n+new b\n" } },
      { item_id: "a1", turn_id: "t1", ...at(6000), payload: { type: "agent_message", content: [{ type: "text", text: "Done with the build" }] } },
    ];
    const bridge = {
      machines: {},
      chats: {
        chats: [
          { id: "s1", title: "Rows", items, capabilities: { rewind: true }, fields: { created_at_ms: t0 - 3_600_000 } },
          { id: "s2", title: "Fix the build", items: [] },
        ],
      },
    };
    await withPage({ bridge, storage: { "gw.onboarded": "true" } }, async (page) => {
      const bubble = page.locator("[data-user-bubble]");
      await bubble.hover();
      const tip = await bubble.getAttribute("title");
      expect(tip).toMatch(/^Sent 10 min ago\nSession 1 hour 10 minutes( \d+ seconds?)?$/);

      // The commands and the edit are one run of work: it took from the first command to the answer.
      const elapsed = page.locator(".cx-row-elapsed");
      await elapsed.waitFor();
      expect(await elapsed.innerText()).toBe("5 seconds");

      // A file row opens its diff in the dialog, which steps through the block's files that have one.
      const edits = page.locator(".cx-row-edits");
      expect(await edits.locator(".cx-edit-file").nth(1).isDisabled()).toBe(true);
      await edits.locator(".cx-edit-file").nth(2).click();
      const diffDialog = page.getByRole("dialog", { name: "Diff of src/lib/b.ts" });
      await diffDialog.getByText("new b").waitFor();
      expect(await diffDialog.innerText()).toContain("2 / 2");
      await page.keyboard.press("ArrowLeft");
      await page.getByRole("dialog", { name: "Diff of src/app.ts" }).getByText("1 / 2").waitFor();
      await page.keyboard.press("Escape");
      await page.locator("[data-diff-dialog]").waitFor({ state: "detached" });

      // Edits the snapshot brought belong to no turn, so there is nothing to undo them to; the
      // turn's edits arriving live name it.
      expect(await edits.getByRole("button", { name: "Undo" }).count()).toBe(0);
      const sub = ((await gwCalls(page, "session.attach")).find((a) => a.session_id === "s1" && a.level === "full") as { subscription_id: string }).subscription_id;
      const live = items.filter((i) => i.item_id.startsWith("f")).map((i, n) => ({
        host_id: "local", method: "event",
        params: { subscription_id: sub, seq: n + 1, event: { seq: n + 1, at_ms: t0, payload: { type: "item_completed", item_id: i.item_id, turn_id: "t1", item: i.payload } } },
      }));
      await page.evaluate((batch) => (window as unknown as { __fakeBridge: { pushGatewayBatch(i: unknown[]): void } }).__fakeBridge.pushGatewayBatch(batch), live);
      await edits.getByRole("button", { name: "Undo" }).click();
      const dialog = page.getByRole("alertdialog", { name: "Undo these edits?" });
      await dialog.getByText("Files go back to before this turn.").waitFor();
      await dialog.getByRole("button", { name: "Undo" }).click();
      await edits.getByRole("button", { name: "Undone" }).waitFor();
      expect(await edits.getByRole("button", { name: "Undone" }).isDisabled()).toBe(true);
      expect(await gwCalls(page, "session.rewind")).toEqual([{ session_id: "s1", to: "t1" }]);

      await page.getByRole("button", { name: "Chat Fix the build: what the agent received" }).click();
      const pop = page.getByRole("dialog", { name: "What the agent received" });
      await pop.getByText(/^(Echo|echo) on Laptop$/).waitFor();
      expect(await pop.innerText()).toContain("first line\nlast line");
      expect(await pop.innerText()).toContain("Read-only · 0.0 KB · fetched 2 min ago");
      await pop.getByRole("button", { name: "Open chat" }).click();
      await page.locator("section[aria-label='Chat'][data-chat='local:s2']").waitFor();
    }, openChat("s1"));
  });

  it("an XSS corpus in agent text, user references, tool input, web results, schema titles, Slack and issue text stays text in the chat's rows", async () => {
    const bad = `<img src=x onerror="window.__xss='row'">`;
    const at = (i: number) => ({ started_at_ms: 1_700_000_000_000 + i * 1000, ended_at_ms: 1_700_000_000_000 + i * 1000 + 10 });
    const items = [
      {
        item_id: "u1", ...at(1),
        payload: {
          type: "user_message",
          content: [
            { type: "text", text: `${corpusText}\nsee javascript:window.__xss=1 and https://ok.example/a` },
            { type: "file_reference", path: `${bad}/x.ts`, workspace_path: bad },
            { type: "issue_reference", provider: "github", key: "#1", url: "javascript:window.__xss='issue'", title: bad, text: corpusText, fetched_at_ms: 1 },
            { type: "slack_reference", url: "javascript:window.__xss='slack'", channel: bad, title: bad, text: corpusText, message_count: 2, fetched_at_ms: 1 },
            { type: "chat_reference", handle: "m/x", session_id: "x", title: bad, agent_id: bad, machine_name: bad, text: corpusText, fetched_at_ms: 1 },
            { type: "image", media_type: "image/svg+xml", base64: "PHN2ZyBvbmxvYWQ9IndpbmRvdy5fX3hzcz0xIi8+" },
          ],
        },
      },
      { item_id: "a1", ...at(2), payload: { type: "agent_message", content: [{ type: "text", text: corpusText }] } },
      { item_id: "t1", ...at(3), payload: { type: "tool_call", name: bad, input: { html: corpusText, url: "javascript:window.__xss=1" }, output: corpusText } },
      {
        item_id: "w1", ...at(4),
        payload: { type: "web_search", query: bad, results: [{ title: bad, url: "javascript:window.__xss='web'" }, { title: "fine", url: "https://ok.example/b" }, ...xssPayloads.map((t) => ({ title: t, url: t }))] },
      },
      { item_id: "c1", ...at(5), payload: { type: "command_exec", command: bad, output: `\u001b[31m${corpusText}\u001b[0m` } },
      { item_id: "e1", ...at(6), payload: { type: "error", message: corpusText } },
      { item_id: "p1", ...at(7), payload: { type: "plan", steps: xssPayloads.map((t) => ({ text: t })) } },
      { item_id: "x1", ...at(8), payload: { type: "some_future_kind", html: corpusText } },
    ];
    const form = {
      id: "f1",
      subject: {
        type: "interaction",
        request: {
          kind: "form", title: bad, message: corpusText,
          schema: { type: "object", properties: { a: { type: "string", title: bad, description: corpusText }, b: { enum: ["x"], enumNames: [bad] } } },
        },
      },
    };
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: bad, items, pending: [form], capabilities: { persist_rules: true } }] } };
    await withPage({ bridge, storage: { "gw.onboarded": "true", "gw.settings": JSON.stringify({ loadRemoteImages: true }) }, viewport: { width: 1100, height: 16_000 } }, async (page) => {
      // A window tall enough that the list draws every row.
      await page.locator("[data-user-bubble]").waitFor();
      await page.locator(".cx-row-agent .cx-md").first().waitFor();
      // Open every row that has a body, so that tool input, outputs and results are drawn too.
      for (const head of await page.locator("button.cx-row-head[aria-expanded='false']").all()) await head.click().catch(() => {});
      expect(await page.locator("section[aria-label='Chat']").innerText()).toContain("<script>window.__xss");
      await assertInert(page);
      await clickEverything(page, ".cx-chat-list");
      await assertInert(page);
    }, openChat("s1"));
  }, 240_000);

  it("answers scrolled into view are parsed off the main thread and still render hostile text as text", async () => {
    // The hostile answers are the oldest: they come into view while the list is scrolled up,
    // so their trees come from the parsing worker.
    const items = Array.from({ length: 120 }, (_, i) =>
      agentText(2 * i + 1, i < 4 ? `${corpusText}\n\nanswer ${i}` : `### Answer ${i}\n\nplain **text** with a [link](https://ok.example/${i})\n\n\`\`\`ts\nconst x${i} = ${i};\n\`\`\``),
    );
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Long chat", items }] } };
    await withPage({ bridge, storage: { "gw.onboarded": "true", "gw.settings": JSON.stringify({ loadRemoteImages: true }) } }, async (page, problems) => {
      const workers: string[] = [];
      page.on("worker", (w) => workers.push(w.url()));
      // A worker that stops (as one whose code needs a document would) leaves every parse to
      // the page: the page says so, and that must not happen.
      const workerTrouble: string[] = [];
      page.on("console", (m) => {
        if (/markdown worker/.test(m.text())) workerTrouble.push(m.text());
      });
      await page.getByText("answer 0", { exact: false }).or(page.getByText("Answer 119")).first().waitFor();
      await page.evaluate(
        () =>
          new Promise<void>((done) => {
            const el = document.querySelector<HTMLElement>(".cx-chat-list");
            if (!el) throw new Error("no transcript list");
            const tick = () => {
              el.scrollTop -= 300;
              if (el.scrollTop > 0) requestAnimationFrame(tick);
              else setTimeout(done, 500);
            };
            requestAnimationFrame(tick);
          }),
      );
      await page.getByText("answer 0", { exact: false }).waitFor();
      await expect.poll(() => page.locator(".cx-md-waiting").count()).toBe(0);
      // A worker started before the listener above was in place is among the page's own.
      expect([...workers, ...page.workers().map((w) => w.url())].some((u) => /parse\.worker/.test(u))).toBe(true);
      expect(workerTrouble).toEqual([]);
      // The hostile answers were drawn as Markdown: non-web links as text, code coloured.
      await expect.poll(() => page.locator(".cx-md-nolink").count()).toBeGreaterThan(3);
      await page.locator(".cx-md-pre[data-lang=html] .hljs-tag").first().waitFor();
      // Raw HTML outside code blocks shows as the text it is.
      const shown = await page.locator(".cx-chat-list").innerText();
      for (const raw of [`<details open ontoggle="window.__xss='details'">`, `<img src=x onerror="window.__xss='img'">`]) expect(shown).toContain(raw);
      await assertInert(page);
      await clickEverything(page, ".cx-chat-list");
      await assertInert(page);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  }, 120_000);
});
