// A chat in the real window: a chat made on this machine's gateway opens in the chat view, a
// prompt typed into the composer is answered by the echo agent and streamed into the
// transcript; the chat's terminal drawer opens a shell on the machine that runs what is typed;
// a command allowed from its approval card runs on with the chat shown running;
// the details panel, the header's rename and options menu, find in a long chat whose older
// pages are not loaded yet, the search palette and the composer's draft, command list and keys.
// Screenshots in the light and the dark theme.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startClient, By, Key, until } from "../harness.mjs";

let client;
let sessionId;
let longId;
const scratchDirs = [];
before(async () => {
  client = await startClient("chat-view");
});
after(async () => {
  await client?.stop();
  for (const dir of scratchDirs) fs.rmSync(dir, { recursive: true, force: true });
});

const openChat = (id) => client.openView({ kind: "chat", hostId: "local", sessionId: id });

// Makes an echo chat in the home folder on this machine's gw; its id.
async function createEchoChat(title, approvalMode = "auto") {
  const made = await client.invoke("gw_request", {
    hostId: "local",
    method: "session.create",
    params: { workspace_path: "~", agent_id: "echo", approval_mode: approvalMode, title },
  });
  assert.equal(made.ok, true, `session.create failed: ${JSON.stringify(made.error)}`);
  assert.ok(made.value.session.id);
  return made.value.session.id;
}

test("a chat with echo opens and shows its empty transcript", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, `host_connect failed: ${JSON.stringify(connected.error)}`);
  sessionId = await createEchoChat("Echo in the window");
  await openChat(sessionId);
  await client.waitForText("Echo in the window", 60_000);
  await client.waitForText("No messages yet — describe what you want to build or fix.", 60_000);
});

test("a prompt typed into the composer is answered by the echo agent", async () => {
  const box = await client.driver.wait(until.elementLocated(By.css("textarea[aria-label='Message']")), 20_000);
  await client.driver.wait(until.elementIsEnabled(box), 60_000);
  await box.sendKeys("the quick brown fox jumps");
  await box.sendKeys("\uE007");
  // The echo agent streams the prompt back word by word; the finished answer is one row.
  await seen("echo's answer", async () => {
    const done = await client.driver.findElements(By.css(".cx-row-agent:not([data-streaming])"));
    for (const d of done) if ((await d.getText()).includes("the quick brown fox jumps")) return true;
    return false;
  }, 60_000);
  const bubbles = await client.driver.findElements(By.css("[data-user-bubble]"));
  assert.equal(bubbles.length, 1);
  assert.equal(await box.getAttribute("value"), "");
  await client.screenshot("light");
});

test("the chat's terminal drawer opens a shell on the machine and runs what is typed", async () => {
  const toggle = await client.driver.wait(until.elementLocated(By.css("button[aria-label='Show terminal']")), 20_000);
  await toggle.click();
  const term = await client.driver.wait(until.elementLocated(By.css(".cx-chat-drawer .cx-term")), 20_000);
  await client.driver.wait(async () => (await term.getAttribute("data-term-state")) !== "connecting", 60_000);
  const state = await term.getAttribute("data-term-state");
  assert.equal(state, "open", `the terminal shows: ${await term.getText()}`);
  const input = await term.findElement(By.css("textarea.xterm-helper-textarea"));
  await input.sendKeys("echo palv-$((6*7))\uE007");
  const rows = await term.findElement(By.css(".xterm-rows"));
  await client.driver.wait(async () => (await rows.getText()).includes("palv-42"), 30_000).catch(async (err) => {
    throw new Error(`${err.message}; the terminal shows: ${await rows.getText()}`);
  });
  await client.screenshot("terminal");
});

const textOf = (el) => client.textOf(el);
const seen = (what, cond, ms) => client.seen(what, cond, ms);

const byLabel = (tag, label) => By.css(`${tag}[aria-label="${label}"]`);

// Double-clicks `el` until `located` shows. A loaded machine may hold the window back between
// the two clicks past the desktop's double-click time, and they then count as two clicks.
async function doubleClickUntil(what, el, located, attempts = 3) {
  for (let i = 1; i < attempts; i += 1) {
    await client.driver.actions().doubleClick(el).perform();
    const shown = await client.driver.wait(until.elementLocated(located), 5_000).catch(() => null);
    if (shown) return shown;
  }
  await client.driver.actions().doubleClick(el).perform();
  return seen(what, until.elementLocated(located), 20_000);
}
const composerBox = () => client.driver.wait(until.elementLocated(byLabel("textarea", "Message")), 20_000);
// The sidebar's row of a chat, once it is shown and can be pressed.
const sidebarRow = (title) =>
  seen(`the sidebar row "${title}"`, () =>
    client.driver.executeScript(
      `return [...document.querySelectorAll("button.cx-side-row")].find((b) => {
         const r = b.getBoundingClientRect();
         return b.getAttribute("aria-label").startsWith(arguments[0]) && !b.disabled && r.width > 0 && r.height > 0;
       }) ?? null;`,
      title,
    ),
  );

// Waits for the screen to stop moving (the page marks its root while a screen change animates).
const settled = () =>
  seen("the screen change to end", async () => (await client.driver.executeScript("return document.documentElement.hasAttribute('data-screen-motion')")) === false);

const chatTitle = () => By.css(`section[data-chat="local:${sessionId}"] h1.cx-titlebar-title`);

// A key pressed with a modifier held, as a person does it (the element's own sendKeys would
// leave the modifier held for the keys that follow).
async function pressWith(modifier, key) {
  await client.driver.actions().keyDown(modifier).sendKeys(key).keyUp(modifier).perform();
}
const pressCtrl = (key) => pressWith(Key.CONTROL, key);

// Replaces the text of the focused field by `text`: select all, then type.
async function retype(el, text) {
  await el.click();
  await pressCtrl("a");
  await el.sendKeys(Key.BACK_SPACE);
  if (text) await el.sendKeys(text);
}

// The record this machine's gw keeps of a chat.
async function storedRecord(id) {
  const listed = await client.invoke("gw_request", { hostId: "local", method: "session.list", params: {} });
  assert.equal(listed.ok, true, JSON.stringify(listed.error));
  return listed.value.sessions.find((s) => s.id === id);
}

// Whether the element lies inside the transcript's visible area.
async function shownInTranscript(el) {
  return client.driver.executeScript(
    `const r = arguments[0].getBoundingClientRect();
     const list = document.querySelector(".cx-chat-list").getBoundingClientRect();
     return r.bottom > list.top && r.top < list.bottom;`,
    el,
  );
}

test("the details panel of the echo chat shows its changes, its goal hint and the turn's token usage", async () => {
  const toggle = await seen("the details toggle", until.elementLocated(byLabel("button", "Show chat details")), 20_000);
  await toggle.click();
  const panel = await seen("the details panel", until.elementLocated(By.css("aside[aria-label='Chat details']")), 20_000);
  await seen("the panel's usage", async () => (await textOf(panel)).includes("Open for"), 20_000);
  const text = await textOf(panel);
  for (const shown of ["Goal", "No goal set. Type /goal <objective> in the composer", "Changes", "Usage", "Open for"]) {
    assert.ok(text.includes(shown), `the panel lacks "${shown}"; it shows:\n${text}`);
  }
  // The echo agent counts words: five in, five out.
  const table = await panel.findElement(byLabel("table", "Token and estimated cost breakdown"));
  const cells = await client.driver.executeScript(
    `return [...arguments[0].querySelectorAll("tbody tr")].map((r) => [...r.children].map((c) => c.textContent));`,
    table,
  );
  assert.deepEqual(
    cells.filter(([label]) => ["Uncached input", "Output", "Total"].includes(label)),
    [["Uncached input", "5", "—"], ["Output", "5", "—"], ["Total", "10", "$0.00"]],
  );
  await client.screenshot("details");
  await client.driver.actions().sendKeys(Key.ESCAPE).perform();
  await seen("the panel closed by Escape", async () => (await client.driver.findElements(By.css("aside[aria-label='Chat details']"))).length === 0, 20_000);
});

test("the header renames the chat in place and its options menu pins it", async () => {
  const heading = await seen("the chat's title", until.elementLocated(chatTitle()), 20_000);
  let field = await doubleClickUntil("the name field", heading, byLabel("input", "Chat name"));
  await retype(field, "Echo, renamed in the window");
  await field.sendKeys(Key.ENTER);
  await seen("the new name stored by the gw", async () => (await storedRecord(sessionId))?.title === "Echo, renamed in the window", 20_000);
  let shownTitle = "";
  await seen("the new name in the header", async () => (shownTitle = await textOf(client.driver.findElement(chatTitle()))) === "Echo, renamed in the window", 20_000).catch((e) => {
    throw new Error(`${e.message.slice(0, 300)}\nthe header reads: ${JSON.stringify(shownTitle)}`);
  });
  await sidebarRow("Echo, renamed in the window");

  // Escape leaves the name as it was.
  const menuButton = await client.driver.findElement(byLabel("button", "Chat options"));
  await menuButton.click();
  const menu = await seen("the options menu", until.elementLocated(By.css("[role=menu][aria-label='Chat options']")), 20_000);
  const entries = (await Promise.all((await menu.findElements(By.css("[role=menuitem]"))).map((e) => textOf(e)))).map((t) => t.split("\n")[0]);
  assert.equal(entries[0], "Rename");
  assert.equal(entries[1], "Find in chat");
  for (const e of ["Fork chat", "Pin chat", "Archive chat", "Delete chat"]) assert.ok(entries.includes(e), `the menu lacks ${e}: ${entries}`);
  await menu.findElement(By.xpath(".//*[@role='menuitem'][starts-with(normalize-space(.), 'Rename')]")).click();
  field = await seen("the name field from the menu", until.elementLocated(byLabel("input", "Chat name")), 20_000);
  await retype(field, "not this name");
  await field.sendKeys(Key.ESCAPE);
  await seen("the name field gone after Escape", async () => (await client.driver.findElements(byLabel("input", "Chat name"))).length === 0, 20_000);
  assert.equal(await textOf(client.driver.findElement(chatTitle())), "Echo, renamed in the window");

  await client.driver.findElement(byLabel("button", "Chat options")).click();
  await seen("the pin entry", until.elementLocated(By.xpath("//*[@role='menuitem'][starts-with(normalize-space(.), 'Pin chat')]")), 20_000).then((e) => e.click());
  await seen("the pin stored by the gw", async () => typeof (await storedRecord(sessionId))?.pinned_at === "number", 20_000);
  const row = await sidebarRow("Echo, renamed in the window");
  await seen("the pinned sidebar row", async () => (await row.getAttribute("aria-label")).includes("pinned"), 20_000);
  assert.equal((await storedRecord(sessionId)).title, "Echo, renamed in the window");
});

// A chat of 700 items, more than the page loads when it opens, with the word to find in its
// oldest page and in its newest.
const longItems = 700;
const needle = "lanternfish";
function longChatText(i) {
  if (i === 3) return `The ${needle} sits in the oldest page of this chat.`;
  if (i === longItems - 3) return `A second ${needle}, near the end.`;
  return `Answer ${i}: the reader keeps the list in memory and pages it in from the gateway.`;
}

test("find in chat loads a long chat's older pages and steps through its matches", async () => {
  longId = await createEchoChat("A long chat in the window");
  await client.gwControl(
    Array.from({ length: longItems }, (_, i) => ({
      op: "event",
      session_id: longId,
      event: {
        payload: {
          type: "item_completed",
          item_id: `long-${i}`,
          turn_id: `long-turn-${Math.floor(i / 2)}`,
          item: i % 2 === 0
            ? { type: "user_message", content: [{ type: "text", text: `Question ${i}` }] }
            : { type: "agent_message", content: [{ type: "text", text: longChatText(i) }] },
        },
      },
    })),
  );
  await (await sidebarRow("A long chat in the window")).click();
  await client.waitForText("Answer 695", 60_000);
  assert.ok(!(await client.shownText()).includes("Answer 1:"), "the oldest items are not shown yet");

  await pressCtrl("f");
  const box = await seen("the find box", until.elementLocated(By.css("input[data-transcript-search]")), 20_000);
  await seen("the focused find box", async () => (await client.driver.switchTo().activeElement().getAttribute("data-transcript-search")) !== null, 20_000);
  await box.sendKeys(needle);
  const counter = await client.driver.findElement(By.css(".cx-find-count"));
  await seen("both matches counted", async () => (await textOf(counter)) === "1 of 2", 60_000);
  // The first match is in the oldest page: its row is brought into view and marked.
  const current = async (text) =>
    seen("the current match in view", async () => {
      const rows = await client.driver.findElements(By.css("[data-search-current]"));
      return rows.length === 1 && (await textOf(rows[0])).includes(text) && (await shownInTranscript(rows[0])) ? rows[0] : null;
    }, 30_000);
  await current(`The ${needle} sits in the oldest page`);
  await client.screenshot("find");
  await box.sendKeys(Key.ENTER);
  await seen("the second match", async () => (await textOf(counter)) === "2 of 2", 20_000);
  await current(`A second ${needle}`);
  await pressWith(Key.SHIFT, Key.ENTER);
  await seen("back at the first match", async () => (await textOf(counter)) === "1 of 2", 20_000);
  await current(`The ${needle} sits in the oldest page`);
  await retype(box, "no such words anywhere");
  await seen("no match counted", async () => (await textOf(counter)) === "0 of 0", 20_000);
  await box.sendKeys(Key.ESCAPE);
  await seen("the find bar closed", async () => (await client.driver.findElements(By.css("[data-transcript-search-toolbar]"))).length === 0, 20_000);
});

test("the search palette finds a chat by a few letters of its title and opens it", async () => {
  await pressCtrl("k");
  const field = await seen("the palette's field", until.elementLocated(By.css("[role=dialog][aria-label='Search chats'] input")), 20_000);
  assert.equal(await field.getAttribute("placeholder"), "Search chats…");
  await client.waitForText("Recent chats");
  await field.sendKeys("renmd");
  const list = await client.driver.findElement(By.css("[role=listbox][aria-label='Search chats']"));
  await seen("the renamed chat first in the palette", async () => {
    const options = await list.findElements(By.css("[role=option]"));
    return options.length > 0 && (await options[0].getAttribute("aria-selected")) === "true" && (await textOf(options[0])).includes("Echo, renamed in the window");
  }, 20_000);
  assert.ok(!(await textOf(list)).includes("A long chat in the window"));
  await client.screenshot("palette");
  await field.sendKeys(Key.ENTER);
  await seen("the palette closed", async () => (await client.driver.findElements(By.css("[role=dialog][aria-label='Search chats']"))).length === 0, 20_000);
  await seen("the echo chat opened from the palette", until.elementLocated(By.css(`section[data-chat="local:${sessionId}"]`)), 20_000);
  await client.waitForText("the quick brown fox jumps");
});

test("the composer keeps a draft per chat, lists commands after a slash and sends with Enter", async () => {
  let box = await composerBox();
  await seen("the composer enabled", until.elementIsEnabled(box), 60_000);
  await box.sendKeys("a draft to come back to");
  await (await sidebarRow("A long chat in the window")).click();
  await seen("the long chat opened", until.elementLocated(By.css(`section[data-chat="local:${longId}"]`)), 20_000);
  await settled();
  box = await composerBox();
  assert.equal(await box.getAttribute("value"), "");
  await (await sidebarRow("Echo, renamed in the window")).click();
  await seen("the echo chat opened again", until.elementLocated(By.css(`section[data-chat="local:${sessionId}"]`)), 20_000);
  await settled();
  box = await composerBox();
  await seen("the draft restored", async () => (await box.getAttribute("value")) === "a draft to come back to", 20_000);

  // "/" at the start lists the agent's commands; Enter takes the highlighted one.
  await retype(box, "/he");
  const commands = await seen("the command list", until.elementLocated(By.css("[role=listbox][aria-label='Commands']")), 20_000);
  await seen("echo's command", async () => (await textOf(commands)).includes("What echo understands"), 20_000);
  assert.ok((await textOf(commands)).includes("/help"));
  await client.screenshot("commands");
  await box.sendKeys(Key.ENTER);
  await seen("the command inserted", async () => (await box.getAttribute("value")) === "/help ", 20_000);
  await seen("the command list closed", async () => (await client.driver.findElements(By.css("[role=listbox][aria-label='Commands']"))).length === 0, 20_000);
  // A slash inside the text lists nothing.
  await retype(box, "either a/b");
  assert.equal((await client.driver.findElements(By.css("[role=listbox][aria-label='Commands']"))).length, 0);

  // Shift+Enter is a new line; Enter sends both lines as one message.
  await retype(box, "first line");
  await pressWith(Key.SHIFT, Key.ENTER);
  await box.sendKeys("second line");
  assert.equal(await box.getAttribute("value"), "first line\nsecond line");
  assert.equal((await client.driver.findElements(By.css("[data-user-bubble]"))).length, 1);
  await box.sendKeys(Key.ENTER);
  await seen("the sent two-line message", async () => (await client.driver.findElements(By.css("[data-user-bubble]"))).length === 2, 20_000);
  // The sent bubble is redrawn once the gateway's own item replaces the page's copy, so its
  // text is read from a fresh lookup each time rather than from a node that may be gone.
  await seen("the sent message keeps both lines", async () => {
    const bubbles = await client.driver.findElements(By.css("[data-user-bubble]"));
    return bubbles.length === 2 && (await textOf(bubbles[1])).trim() === "first line\nsecond line";
  }, 20_000);
  assert.equal(await box.getAttribute("value"), "");
  await seen("the echo of the two lines", async () => {
    const done = await client.driver.findElements(By.css(".cx-row-agent:not([data-streaming])"));
    for (const d of done) if ((await textOf(d)).includes("second line")) return true;
    return false;
  }, 60_000);
});

test("typing in the composer while the chat's terminal comes back keeps the typing and the focus there", async () => {
  // The echo chat's drawer is open: coming back to the chat attaches its shell again, here late.
  await client.gwControl([{ op: "rule", method: "pty.attach", rule: { delay_ms: 2500, times: 1 } }]);
  await (await sidebarRow("A long chat in the window")).click();
  await seen("the long chat opened", until.elementLocated(By.css(`section[data-chat="local:${longId}"]`)), 20_000);
  await (await sidebarRow("Echo, renamed in the window")).click();
  const term = await seen("the echo chat's terminal on its way", async () => {
    const t = await client.driver.findElements(By.css(`section[data-chat="local:${sessionId}"] .cx-chat-drawer .cx-term[data-term-state='connecting']`));
    return t[0] ?? null;
  }, 20_000);
  const box = await composerBox();
  await seen("the composer enabled", until.elementIsEnabled(box), 20_000);
  await box.sendKeys("typed while the shell comes");
  await seen("the terminal open", async () => (await term.getAttribute("data-term-state")) === "open", 30_000);
  const focused = () => client.driver.executeScript("const a = document.activeElement; return a ? a.tagName.toLowerCase() + ' ' + (a.getAttribute('aria-label') ?? a.className) : null;");
  assert.equal(await focused(), "textarea Message", "the focus left the composer when the shell came");
  assert.equal(await box.getAttribute("value"), "typed while the shell comes");
  await retype(box, "");
});

test("the chat view in the dark theme keeps the transcript", async () => {
  await client.driver.executeScript(
    `const s = JSON.parse(localStorage.getItem("gw.settings") || "{}"); s.appearance = "dark"; localStorage.setItem("gw.settings", JSON.stringify(s));`,
  );
  await openChat(sessionId);
  await client.waitForText("the quick brown fox jumps", 60_000);
  const theme = await client.driver.executeScript("return document.documentElement.getAttribute('data-theme')");
  assert.equal(theme, "dark");
  await client.screenshot("dark");
});

test("a command allowed from its approval card runs on, and the chat shows it running until the turn ends", async () => {
  const id = await createEchoChat("Asks before running", "ask");
  await openChat(id);
  await client.waitForText("Asks before running", 60_000);
  const box = await composerBox();
  await client.driver.wait(until.elementIsEnabled(box), 60_000);
  // The command waits for a file this test writes, so the turn runs as long as the test needs;
  // at most a minute, so that a test that fails before writing it leaves no shell looping on.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "palv-flag-"));
  scratchDirs.push(dir);
  const flag = path.join(dir, "go-on");
  await box.sendKeys(`run: n=0; while [ ! -f '${flag}' ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done; echo palv-ran`);
  await box.sendKeys(Key.ENTER);
  await client.waitForText("Wants to run a command", 60_000);
  const stops = () => client.driver.findElements(By.xpath("//button[normalize-space(.)='Stop']"));
  await client.click("Allow once");
  await seen("the chat running again once the command is allowed", async () => (await stops()).length > 0, 30_000);
  fs.writeFileSync(flag, "");
  await client.waitForText("The command succeeded.", 60_000);
  await seen("the chat idle after its turn", async () => (await stops()).length === 0, 30_000);
});
