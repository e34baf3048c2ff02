// Switching chats in the real window: a chat with messages never shows the empty chat's
// invitation while its transcript is on its way (a chat opened for the first time, and one
// opened again), and its rows come; a chat seen before shows its rows as its screen comes; the
// sidebar can be pressed while a screen change runs.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { startClient, By, Key, until } from "../harness.mjs";

const at = Date.UTC(2026, 11, 16, 9, 0, 0);
const said = (chat, j) => ({
  at_ms: at + j * 100,
  payload: { type: "item_completed", item_id: `i${j}`, turn_id: "t1", item: { type: j % 2 ? "agent_message" : "user_message", content: [{ type: "text", text: `Line ${j} of chat ${chat}` }] } },
});
const lines = 12;

let client;
before(async () => {
  client = await startClient("chat-switch", {
    gwScenario: (home) => ({
      sessions: Object.fromEntries(
        [0, 1, 2, 3].map((i) => [
          `c${i}`,
          { meta: { workspace_path: home, agent_id: "echo", title: `Chat ${i}`, approval_mode: "auto", created_at_ms: at + i }, events: Array.from({ length: lines }, (_, j) => said(i, j)) },
        ]),
      ),
    }),
  });
});
after(async () => {
  await client?.stop();
});

const d = () => client.driver;
const empty = "No messages yet";

// Clicks the sidebar row and watches every change of the page until the chat's last line is
// shown: what the chat's list area showed meanwhile.
const watchSwitch = `
  const [row, last, limit] = arguments; const done = arguments[arguments.length - 1];
  const shown = new Set();
  const look = () => {
    const placeholder = document.querySelector(".cx-chat-empty");
    if (placeholder && placeholder.innerText.trim() !== "") shown.add(placeholder.innerText.trim());
    if ((document.querySelector(".cx-chat-body")?.innerText ?? "").includes(last)) finish("rows");
  };
  const mo = new MutationObserver(look);
  const cap = setTimeout(() => finish("no rows"), limit);
  function finish(end) { mo.disconnect(); clearTimeout(cap); done({ end, shown: [...shown] }); }
  mo.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  row.click();`;

test("a chat with messages never shows the empty chat's invitation on a switch", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, JSON.stringify(connected.error));
  await client.openView({ kind: "chat", hostId: "local", sessionId: "c0" });
  await client.waitForText(`Line ${lines - 1} of chat 0`, 60_000);
  await d().manage().setTimeouts({ script: 90_000 });
  // Chats 1 and 2 open for the first time, chat 0 and 1 again.
  for (const chat of [1, 2, 0, 1]) {
    const row = await client.seen(`chat ${chat} in the sidebar`, until.elementLocated(By.xpath(`//nav[@aria-label='Sidebar']//*[normalize-space(text())='Chat ${chat}']`)), 20_000);
    const seen = await d().executeAsyncScript(watchSwitch, row, `Line ${lines - 1} of chat ${chat}`, 60_000);
    assert.equal(seen.end, "rows", `chat ${chat}'s rows did not come`);
    assert.deepEqual(seen.shown.filter((t) => t.startsWith(empty)), [], `chat ${chat} showed the empty chat's invitation`);
  }
});

// Clicks the sidebar row and looks at every frame until the chat's composer is drawn: whether its
// last row was drawn in the transcript's area in that same frame (shown: neither the list's veil
// nor the list's own hiding of its rows before it has reached its first position), and what the
// column showed.
const watchFirstFrame = `
  const [row, chatKey, last, limit] = arguments; const done = arguments[arguments.length - 1];
  const cap = setTimeout(() => done({ end: "no composer" }), limit);
  const look = () => {
    const screen = document.querySelector('section.cx-chat[data-chat="' + chatKey + '"]');
    if (!screen?.querySelector("textarea[aria-label='Message']")) return void requestAnimationFrame(look);
    clearTimeout(cap);
    const body = screen.querySelector(".cx-chat-body").getBoundingClientRect();
    const drawn = [...screen.querySelectorAll(".cx-chat-list .cx-row, .cx-chat-ahead .cx-row")].some((r) => {
      const b = r.getBoundingClientRect();
      const shown = getComputedStyle(r).visibility === "visible";
      return shown && r.textContent.includes(last) && b.height > 0 && b.top >= body.top - 1 && b.bottom <= body.bottom + 1;
    });
    done({ end: "composer", drawn, title: screen.querySelector("h1")?.innerText ?? null, column: screen.querySelector(".cx-chat-body").innerText.slice(0, 200) });
  };
  row.click();
  requestAnimationFrame(look);`;

test("a chat opened for the first time is named by its row while its record comes", async () => {
  const row = await client.seen("chat 3 in the sidebar", until.elementLocated(By.xpath(`//nav[@aria-label='Sidebar']//*[normalize-space(text())='Chat 3']`)), 20_000);
  const seen = await d().executeAsyncScript(watchFirstFrame, row, "local:c3", `Line ${lines - 1} of chat 3`, 60_000);
  assert.equal(seen.end, "composer", "chat 3's composer did not come");
  assert.equal(seen.title, "Chat 3", "the header named the chat");
  await client.waitForText(`Line ${lines - 1} of chat 3`, 30_000);
});

test("a chat seen before is drawn from its kept copy in the frame its composer comes", async () => {
  for (const chat of [0, 2, 1, 0]) {
    const row = await client.seen(`chat ${chat} in the sidebar`, until.elementLocated(By.xpath(`//nav[@aria-label='Sidebar']//*[normalize-space(text())='Chat ${chat}']`)), 20_000);
    const seen = await d().executeAsyncScript(watchFirstFrame, row, `local:c${chat}`, `Line ${lines - 1} of chat ${chat}`, 60_000);
    assert.equal(seen.end, "composer", `chat ${chat}'s composer did not come`);
    assert.ok(seen.drawn, `chat ${chat}'s last row was not drawn with its composer; the column showed: ${JSON.stringify(seen.column)}`);
    await client.waitForText(`Line ${lines - 1} of chat ${chat}`, 30_000);
  }
});

// Clicks one sidebar row and, once the screen change it starts is under way (its overlay drawn),
// looks at what a press at the centre of another row would reach.
const pressDuringChange = `
  const [row, other, limit] = arguments; const done = arguments[arguments.length - 1];
  const cap = setTimeout(() => done({ end: "no screen change" }), limit);
  const overlaid = () => document.getAnimations().some((a) => (a.effect?.pseudoElement ?? "").startsWith("::view-transition"));
  const look = () => {
    if (!document.documentElement.hasAttribute("data-screen-motion") || !overlaid()) return void requestAnimationFrame(look);
    clearTimeout(cap);
    const r = other.getBoundingClientRect();
    const hit = document.elementsFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    done({ end: "changing", reaches: hit.some((e) => other.contains(e) || e === other), top: hit[0]?.tagName ?? null });
  };
  row.click();
  requestAnimationFrame(look);`;

test("a press on the sidebar during a screen change reaches the row under it", async () => {
  const rowOf = (chat) =>
    client.seen(`chat ${chat}'s row in the sidebar`, until.elementLocated(By.xpath(`//nav[@aria-label='Sidebar']//button[contains(@class,'cx-side-row')][.//*[normalize-space(text())='Chat ${chat}']]`)), 20_000);
  const seen = await d().executeAsyncScript(pressDuringChange, await rowOf(2), await rowOf(3), 30_000);
  assert.equal(seen.end, "changing", "the click started no screen change");
  assert.ok(seen.reaches, `a press on chat 3's row during the change reached ${seen.top}, not the row`);
  // The driver presses the row at once, as a person may.
  await (await rowOf(3)).click();
  await client.seen("chat 3 opened", until.elementLocated(By.css(`section.cx-chat[data-chat="local:c3"]`)), 20_000);
  await client.waitForText(`Line ${lines - 1} of chat 3`, 30_000);
});

// Clicks a sidebar row and, once its screen change has begun, gives the centre of the new
// screen's "Chat options" button; what the next press is aimed at is kept in window.__aimed.
const changeToward = `
  const [row, chatKey, limit] = arguments; const done = arguments[arguments.length - 1];
  const cap = setTimeout(() => done(null), limit);
  window.__aimed = null;
  window.addEventListener("pointerdown", (e) => { window.__aimed = { motion: document.documentElement.hasAttribute("data-screen-motion"), onButton: !!e.target.closest?.("button") }; }, { capture: true, once: true });
  let frames = 0;
  const look = () => {
    const button = document.querySelector('section.cx-chat[data-chat="' + chatKey + '"] button[aria-label="Chat options"]');
    if (!document.documentElement.hasAttribute("data-screen-motion") || !button || (frames += 1) < 2) return void requestAnimationFrame(look);
    clearTimeout(cap);
    const r = button.getBoundingClientRect();
    done({ x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) });
  };
  row.click();
  requestAnimationFrame(look);`;

test("a press on the new screen during its change reaches the control under it", async () => {
  // The press must come while the change is drawn over the screen: tried a few times.
  let aimed = null;
  for (let attempt = 0; attempt < 5 && !(aimed?.motion && !aimed.onButton); attempt += 1) {
    const chat = attempt % 2 ? 1 : 2;
    const row = await client.seen(`chat ${chat} in the sidebar`, until.elementLocated(By.xpath(`//nav[@aria-label='Sidebar']//*[normalize-space(text())='Chat ${chat}']`)), 20_000);
    const at = await d().executeAsyncScript(changeToward, row, `local:c${chat}`, 20_000);
    assert.ok(at, `chat ${chat}'s screen change did not begin`);
    await d().actions().move({ x: at.x, y: at.y }).press().release().perform();
    aimed = await d().executeScript("return window.__aimed");
    const menu = await client.seen("the chat options menu", until.elementLocated(By.css("[role='menu'][aria-label='Chat options']")), 10_000).catch(async (e) => {
      throw new Error(`${e.message.split("\n")[0]} (the press came ${aimed?.motion ? "during" : "after"} the change, aimed at ${aimed?.onButton ? "the button" : "the screen's container"})`);
    });
    await menu.sendKeys(Key.ESCAPE);
    await client.seen("the menu closed", async () => (await d().findElements(By.css("[role='menu'][aria-label='Chat options']"))).length === 0, 10_000);
  }
  assert.ok(aimed?.motion && !aimed.onButton, `no press came while the change was drawn over the button: ${JSON.stringify(aimed)}`);
});

// A press at the centre of an element, where a person would press it.
async function pressAt(el) {
  const at = await d().executeScript("const r = arguments[0].getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };", el);
  await d().actions().move(at).press().release().perform();
}

test("a switch to a chat seen before at 1280 and 500 px in both themes", async () => {
  const setTheme = (theme) =>
    d().executeScript(`const s = JSON.parse(localStorage.getItem("gw.settings") || "{}"); s.appearance = arguments[0]; localStorage.setItem("gw.settings", JSON.stringify(s));`, theme);
  for (const theme of ["light", "dark"]) {
    await setTheme(theme);
    // A reload starts the page afresh: each chat is seen once before its switch is looked at.
    await client.reload();
    const opened = new Set();
    for (const width of [1280, 500]) {
      await client.setWindowWidth(width);
      for (const chat of [1, 2, 1, 2]) {
        // On a narrow window the sidebar is a drawer, opened first, pressed as a person does
        // (the last switch's change may still run: the driver's own click refuses a control
        // drawn over by it).
        if (width < 640) await pressAt(await client.seen("the sidebar's opener", until.elementLocated(By.css("button[aria-label='Show sidebar']")), 20_000));
        const row = await client.seen(`chat ${chat} in the sidebar`, until.elementLocated(By.xpath(`//nav[@aria-label='Sidebar']//*[normalize-space(text())='Chat ${chat}']`)), 20_000);
        await client.seen(`chat ${chat}'s row shown`, () => d().executeScript("const r = arguments[0].getBoundingClientRect(); return r.width > 0 && r.left >= 0;", row), 20_000);
        const seen = await d().executeAsyncScript(watchFirstFrame, row, `local:c${chat}`, `Line ${lines - 1} of chat ${chat}`, 60_000);
        await client.waitForText(`Line ${lines - 1} of chat ${chat}`, 30_000);
        if (!opened.has(chat)) {
          opened.add(chat);
          continue;
        }
        assert.ok(seen.drawn, `${width} px, ${theme}: chat ${chat}'s last row was not drawn with its composer`);
        await client.seen("the screen change over", async () => (await d().executeScript("return document.documentElement.hasAttribute('data-screen-motion')")) === false, 10_000);
        await client.screenshot(`switch-${width}-${theme}-chat${chat}`);
      }
    }
    await client.setWindowWidth(1280);
  }
  await setTheme("light");
  await client.reload();
});

// Archiving the open chat opens another one with the "Chat archived" notice above its composer:
// the notice leaves that chat's last row in sight.
test("the archived chat's notice leaves the last row of the chat shown next in sight", async () => {
  const message = await client.seen("the composer", until.elementLocated(By.css("textarea[aria-label='Message']")), 30_000);
  await d().executeScript("arguments[0].focus()", message);
  await d().actions().keyDown(Key.CONTROL).sendKeys("e").keyUp(Key.CONTROL).perform();
  await client.waitForText("Chat archived", 20_000);
  const clear = () =>
    d().executeScript(`
      const toast = document.querySelector("[data-sonner-toast]");
      const rows = [...document.querySelectorAll(".cx-chat-list [data-index]")];
      if (!toast || rows.length === 0) return false;
      const t = toast.getBoundingClientRect();
      const r = rows.at(-1).getBoundingClientRect();
      return r.height > 0 && (r.bottom <= t.top || r.top >= t.bottom);`);
  await client.seen("the last row clear of the notice", clear, 20_000);
  await client.screenshot("archived-notice");
});
