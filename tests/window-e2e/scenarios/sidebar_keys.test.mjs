// The keyboard's reach in the real window: with fifty chats the sidebar's chat list is one Tab
// stop whose items the arrow keys walk (an item's menu opens with Shift+F10 and closes with
// Escape), Options closes on Escape, and at 500 px Options' tab row shows that it scrolls.
// Screenshots at 1280 and 500 px in both themes.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { startClient, By, Key, until } from "../harness.mjs";

const at = Date.UTC(2026, 11, 16, 9, 0, 0);
const chats = 50;

let client;
before(async () => {
  client = await startClient("sidebar-keys", {
    gwScenario: (home) => ({
      sessions: Object.fromEntries(
        Array.from({ length: chats }, (_, i) => [
          `k${i}`,
          {
            meta: { workspace_path: home, agent_id: "echo", title: `Keyed chat ${i}`, approval_mode: "auto", created_at_ms: at + i * 1000 },
            events: [{ at_ms: at + i * 1000, payload: { type: "item_completed", item_id: `u${i}`, turn_id: "t", item: { type: "user_message", content: [{ type: "text", text: `Hello ${i}` }] } } }],
          },
        ]),
      ),
    }),
  });
});
after(async () => {
  await client?.stop();
});

const d = () => client.driver;
const press = (...keys) => d().actions().sendKeys(...keys).perform();
// A key with Shift held, as a person presses it.
const shifted = (key) => d().actions().keyDown(Key.SHIFT).sendKeys(key).keyUp(Key.SHIFT).perform();
// What has the focus: its rail item key, whether it is in the chat list, its label.
const focused = () =>
  d().executeScript(`
    const el = document.activeElement;
    return { item: el?.dataset?.railItem ?? null, inList: !!el?.closest(".cx-side-projects"), body: el === document.body,
      label: el?.getAttribute("aria-label") ?? el?.textContent?.trim().slice(0, 40) ?? "" };`);
// The chat list's elements that Tab reaches.
const tabStops = () =>
  d().executeScript(`
    return [...document.querySelectorAll(".cx-side-projects button, .cx-side-projects a[href], .cx-side-projects [tabindex]")]
      .filter((el) => el.tabIndex >= 0 && !el.disabled).map((el) => el.getAttribute("aria-label") ?? el.textContent.trim());`);

async function setTheme(appearance) {
  await d().executeScript(
    `const s = JSON.parse(localStorage.getItem("gw.settings") || "{}"); s.appearance = arguments[0]; localStorage.setItem("gw.settings", JSON.stringify(s));`,
    appearance,
  );
}

test("the chat list is one Tab stop and the arrow keys walk it", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, JSON.stringify(connected.error));
  await client.openView({ kind: "chat", hostId: "local", sessionId: "k49" });
  await client.waitForText("Hello 49", 60_000);
  await client.seen("the project's rows", async () => (await d().findElements(By.css(".cx-side-projects [data-rail-item]"))).length >= 5, 30_000);
  // A row's options button comes when the pointer is over the row: it is no Tab stop either.
  const second = await d().findElement(By.css(".cx-side-projects [data-rail-item^='chat:']:not([data-open])"));
  await d().actions().move({ origin: second }).perform();
  await client.seen("the hovered row's options button", until.elementLocated(By.css(".cx-side-projects [aria-label^='Options for']")), 10_000);
  assert.deepEqual(await tabStops(), ["Keyed chat 49, Echo"], "one Tab stop in the chat list: the open chat");

  // Tab from "Search chats" lands on the open chat; the next Tab leaves the list.
  await d().executeScript(`document.querySelector("button.cx-side-search").focus()`);
  await press(Key.TAB);
  assert.equal((await focused()).item, "chat:local:k49");
  await press(Key.ARROW_DOWN);
  const next = await focused();
  assert.ok(next.inList && next.item !== "chat:local:k49", `the arrow key walked the list: ${JSON.stringify(next)}`);
  await client.waitForText("Hello 48", 30_000);
  await press(Key.TAB);
  const out = await focused();
  assert.equal(out.inList, false, `the second Tab left the chat list: ${JSON.stringify(out)}`);
  // Back into the list: the item focused last.
  await shifted(Key.TAB);
  const again = await focused();
  assert.equal(again.item, next.item, `Shift+Tab from ${JSON.stringify(out)} came to ${JSON.stringify(again)}`);

  // Shift+F10 opens the item's options; Escape closes them and the focus stays with the row.
  await shifted(Key.F10);
  const menu = await client.seen("the chat's options", until.elementLocated(By.css("[role='menu'][aria-label='Chat options']")), 10_000);
  assert.equal(await client.focusWithin(menu), true, "the menu took the focus");
  await press(Key.ESCAPE);
  await client.seen("the options closed", async () => (await d().findElements(By.css("[role='menu']"))).length === 0, 10_000);
  const back = await focused();
  assert.ok(back.inList, `the focus went back to the row: ${JSON.stringify(back)}`);
  await press(Key.ARROW_UP);
  assert.equal((await focused()).item, "chat:local:k49", "the arrow keys walk on from there");
  await client.screenshot("list-focused-light");
});

test("Options closes on Escape", async () => {
  await client.clickOnceItTakes("Options clicked", () => d().findElement(By.css("nav[aria-label='Sidebar'] button[aria-label='Options']")));
  const tabs = await client.seen("Options", until.elementLocated(By.css("[role='tablist'][aria-label='Options sections']")), 20_000);
  await d().executeScript(`document.querySelector("[role='tab'][aria-selected='true']").focus()`);
  await press(Key.ESCAPE);
  await client.seen("Options closed", async () => (await d().findElements(By.css("[role='tablist'][aria-label='Options sections']"))).length === 0, 10_000);
  await client.seen("the chat shown before Options", until.elementLocated(By.css("section.cx-chat")), 20_000);
  const f = await focused();
  assert.equal(f.body, false, `the focus fell to the page: ${JSON.stringify(f)}`);
  assert.ok(tabs);
});

// The tab row at 500 px: its sides that can scroll fade, and the fade follows the scroll.
const tabRow = () =>
  d().executeScript(`
    const row = document.querySelector("[role='tablist'][aria-label='Options sections']");
    const box = row.getBoundingClientRect();
    const off = [...row.querySelectorAll("[role='tab']")].filter((t) => t.getBoundingClientRect().right > box.right + 1).map((t) => t.textContent.trim());
    const edge = (side) => { const s = getComputedStyle(row.parentElement, side); return s.content !== "none" && s.opacity === "1" ? s.backgroundImage : null; };
    return { scrolls: row.scrollWidth > row.clientWidth, off, start: row.hasAttribute("data-fade-start"), end: row.hasAttribute("data-fade-end"),
      fadeStart: edge("::before"), fadeEnd: edge("::after") };`);

test("at 500 px the tab row shows that it scrolls, in both themes", async () => {
  for (const theme of ["light", "dark"]) {
    await setTheme(theme);
    await client.setWindowWidth(1280);
    await client.openView({ kind: "options" });
    await client.seen("Options", until.elementLocated(By.css("[role='tablist'][aria-label='Options sections']")), 20_000);
    await client.screenshot(`options-1280-${theme}`);
    await client.setWindowWidth(500);
    let row = null;
    await client
      .seen("the narrow tab row marked as scrolling", async () => (row = await tabRow()).scrolls && row.end, 10_000)
      .catch((e) => assert.fail(`${e.message.split("\n")[0]}: ${JSON.stringify(row)}`));
    assert.ok(row.off.includes("Account"), `tabs off-screen: ${JSON.stringify(row)}`);
    assert.match(row.fadeEnd ?? "", /gradient/, `the row's end fades: ${JSON.stringify(row)}`);
    assert.equal(row.fadeStart, null, `the row's start does not: ${JSON.stringify(row)}`);
    await client.screenshot(`options-500-${theme}`);
    // The last tab chosen: the row scrolls to it and now fades at its start.
    await d().findElement(By.css("#options-tab-account")).click();
    await client.seen("the row scrolled to the last tab, fading at its start", async () => /gradient/.test((await tabRow()).fadeStart ?? ""), 10_000);
    await client.screenshot(`options-500-account-${theme}`);
    await client.openView({ kind: "chat", hostId: "local", sessionId: "k49" });
    await client.waitForText("Hello 49", 30_000);
    await client.screenshot(`chat-500-${theme}`);
    await client.setWindowWidth(1280);
    await client.screenshot(`chat-1280-${theme}`);
  }
});
