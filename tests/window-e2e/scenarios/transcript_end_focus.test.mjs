// A person's own actions in a long chat, in the real window: after "Allow once" on a command's
// approval, after an answer to a question and after "Stop", the transcript keeps following its
// end (the command's output and the agent's last line are not left under the composer) and the
// focus lands on the composer, not on the page's body. The approval mode menu takes arrow keys,
// Home, End and typed letters, and gives the focus back to its button when a mode is chosen.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { startClient, By, Key, until } from "../harness.mjs";

const chatId = "long-chat";
const at = Date.UTC(2026, 11, 16, 9, 0, 0);

// Twelve finished turns, so that the transcript is taller than the window.
function scenario(home) {
  const events = [];
  for (let i = 0; i < 12; i++) {
    const turn = `t${i}`;
    const start = at + i * 10_000;
    const item = (id, offset, body) => ({ at_ms: start + offset, payload: { type: "item_completed", item_id: id, turn_id: turn, item: body } });
    events.push({ at_ms: start, payload: { type: "turn_started", turn_id: turn } });
    events.push(item(`u${i}`, 0, { type: "user_message", content: [{ type: "text", text: `Question ${i}` }] }));
    events.push(item(`a${i}`, 2000, { type: "agent_message", content: [{ type: "text", text: `Answer ${i}. `.repeat(40) }] }));
    events.push({ at_ms: start + 3000, payload: { type: "turn_completed", turn_id: turn, usage: {} } });
  }
  return {
    sessions: {
      [chatId]: { meta: { workspace_path: home, agent_id: "echo", title: "A long chat", approval_mode: "ask", created_at_ms: at }, events },
    },
  };
}

let client;
before(async () => {
  client = await startClient("transcript-end-focus", { gwScenario: scenario });
});
after(async () => {
  await client?.stop();
});

// How far the transcript is scrolled above its end, in px.
const aboveEnd = () =>
  client.driver.executeScript(`const l = document.querySelector(".cx-chat-list"); return l ? l.scrollHeight - l.clientHeight - l.scrollTop : null;`);
const focused = () =>
  client.driver.executeScript(`const a = document.activeElement; return a ? a.tagName.toLowerCase() + (a.getAttribute("aria-label") ? "[" + a.getAttribute("aria-label") + "]" : "") + " " + (a.textContent || "").trim().slice(0, 40) : "none";`);
const composer = () => client.driver.findElement(By.css("textarea[aria-label='Message']"));

async function atEndWithComposerFocused(what) {
  await client.seen(`${what}: the transcript at its end`, async () => {
    const d = await aboveEnd();
    return d !== null && d <= 1;
  }, 10_000).catch(async (e) => {
    throw new Error(`${e.message.split("\n")[0]} (${await aboveEnd()} px above it)`);
  });
  await client.seen(`${what}: the focus on the composer`, async () => (await focused()).startsWith("textarea[Message]"), 10_000).catch(async (e) => {
    throw new Error(`${e.message.split("\n")[0]} (it is on ${await focused()})`);
  });
}

// The card has come in and the list has followed it down: a click lands where it was aimed.
const settled = () => client.seen("the transcript at its end before the click", async () => (await aboveEnd()) <= 1, 20_000);

async function send(text) {
  const box = await composer();
  await client.driver.wait(until.elementIsEnabled(box), 60_000);
  await box.sendKeys(text, Key.ENTER);
}

test("a long chat opens at its end", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, JSON.stringify(connected.error));
  await client.openView({ kind: "chat", hostId: "local", sessionId: chatId });
  await client.waitForText("Answer 11.", 60_000);
  await client.seen("the transcript at its end", async () => (await aboveEnd()) <= 1, 20_000);
});

test("after Allow once the command's output and its last line are shown, and the composer has the focus", async () => {
  await send("run: echo first; echo second; echo third");
  await client.waitForText("Wants to run a command", 60_000);
  await settled();
  await client.click("Allow once");
  await client.waitForText("The command succeeded.", 60_000);
  await atEndWithComposerFocused("after Allow once");
  await client.screenshot("allowed");
});

test("after an answer to a question the agent's reply is shown, and the composer has the focus", async () => {
  await send("ask: Which colour | Red | Blue");
  await client.waitForText("Which colour", 60_000);
  await settled();
  const red = await client.seen("the answer Red", until.elementLocated(By.xpath("//div[contains(@class,'cx-appr-actions')]/button[normalize-space(.)='Red']")), 20_000);
  await red.click();
  await client.waitForText("You answered: Red", 60_000);
  await atEndWithComposerFocused("after the answer");
});

test("after Stop the stopped turn's end is shown, and the composer has the focus", async () => {
  await send("run: sleep 30");
  await client.waitForText("Wants to run a command", 60_000);
  await settled();
  await client.click("Allow once");
  await client.seen("the command running", until.elementLocated(By.xpath("//button[normalize-space(.)='Stop']")), 30_000);
  await client.click("Stop");
  await client.seen("the turn stopped", async () => (await client.driver.findElements(By.xpath("//button[normalize-space(.)='Stop' or normalize-space(.)='Stopping…']"))).length === 0, 30_000);
  await atEndWithComposerFocused("after Stop");
  await client.screenshot("stopped");
});

test("the approval mode menu takes arrow keys, Home, End and letters, and a choice gives the focus back to its button", async () => {
  const opener = await client.driver.findElement(By.css(".cx-composer-mode"));
  await opener.click();
  const menu = await client.seen("the approval mode menu", until.elementLocated(By.css("[role='menu'][aria-label='Approval mode']")), 10_000);
  const item = async () => (await focused()).replace(/^button /, "");
  // It opens on the checked mode.
  await client.seen("the checked mode focused", async () => (await item()).startsWith("Ask for approval"), 5_000);
  const steps = [
    [Key.ARROW_DOWN, "Full access"],
    [Key.ARROW_DOWN, "Ask for approval"],
    [Key.ARROW_UP, "Full access"],
    [Key.HOME, "Ask for approval"],
    [Key.END, "Full access"],
    // A letter goes to the item it starts; letters typed together make one prefix, and a
    // prefix nothing starts with begins again with its last letter.
    ["a", "Ask for approval"],
    ["fu", "Full access"],
  ];
  for (const [key, want] of steps) {
    await client.driver.actions().sendKeys(key).perform();
    await client.seen(`${want} after ${JSON.stringify(key)}`, async () => (await item()).startsWith(want), 5_000);
  }
  await client.screenshot("mode-menu");
  await client.driver.actions().sendKeys(Key.ENTER).perform();
  await client.seen("the menu closed", async () => (await client.driver.findElements(By.css("[role='menu'][aria-label='Approval mode']"))).length === 0, 5_000);
  await client.seen("the mode chosen", async () => (await opener.getText()).includes("Full access"), 20_000);
  await client.seen("the focus back on the menu's button", async () => (await focused()).startsWith("button Full access"), 5_000);
  void menu;
});

test("an agent's install hands the focus to the installed row, and saving its key keeps the focus in the key's field", async () => {
  await client.openView({ kind: "options" });
  await client.click("Agents", 20_000);
  await client.waitForText("Every agent on your machines, with the usage each one reports.", 30_000);
  const summary = await client.seen("the agents to install", until.elementLocated(By.xpath("//summary[starts-with(normalize-space(.), 'Available to install')]")), 30_000);
  await summary.click();
  const row = () => client.driver.findElement(By.css("[role='row'][aria-label='Mock agent']"));
  const installButton = By.xpath("//*[@role='row'][@aria-label='Mock agent']//button[normalize-space(.)='Install']");
  await client.seen("Install", until.elementLocated(installButton), 20_000);
  // The button gives way to the install's progress (the row keeps the focus meanwhile).
  await client.clickOnceItTakes("Install clicked", () => client.driver.findElement(installButton), 20_000);
  // Installed: the row shows the agent's version, and its first control has the focus.
  await client.seen("the installed row", async () => (await client.textOf(await row())).includes("Sign in"), 60_000);
  await client.seen("the focus on the installed row's first control", async () => {
    return client.driver.executeScript(`const a = document.activeElement; return a instanceof HTMLButtonElement && a.closest("[role='row'][aria-label='Mock agent']") !== null && a === a.closest("[role='row']").querySelector("button");`);
  }, 10_000).catch(async (e) => {
    throw new Error(`${e.message.split("\n")[0]} (it is on ${await focused()})`);
  });
  await client.screenshot("installed");
  await client.driver.actions().sendKeys(Key.ENTER).perform(); // "Sign in" opens the sign-in panel
  const key = await client.seen("the key's field", until.elementLocated(By.css("[aria-label='Sign in to Mock agent'] input[type='password']")), 20_000);
  await key.sendKeys("not-a-real-key");
  await client.click("Save to machine");
  await client.waitForText("✓", 30_000);
  await client.seen("the focus in the key's field", async () => (await focused()).startsWith("input"), 10_000).catch(async (e) => {
    throw new Error(`${e.message.split("\n")[0]} (it is on ${await focused()})`);
  });
});

test("at 500 px and in the dark theme the chat opens at its end and the mode menu opens in its box, Escape giving the focus back", async () => {
  const layouts = [
    [500, "light"],
    [1280, "dark"],
    [500, "dark"],
  ];
  for (const [width, theme] of layouts) {
    const where = `${width} px, ${theme}`;
    await client.driver.executeScript(
      `const s = JSON.parse(localStorage.getItem("gw.settings") || "{}"); s.appearance = arguments[0]; localStorage.setItem("gw.settings", JSON.stringify(s));`,
      theme,
    );
    await client.setWindowWidth(width);
    await client.openView({ kind: "chat", hostId: "local", sessionId: chatId });
    await client.waitForText("Answer 11.", 60_000);
    await client.seen(`${where}: the transcript at its end`, async () => (await aboveEnd()) <= 1, 20_000);
    const opener = await client.driver.findElement(By.css(".cx-composer-mode"));
    await opener.click();
    const menu = await client.seen(`${where}: the mode menu`, until.elementLocated(By.css("[role='menu'][aria-label='Approval mode']")), 10_000);
    assert.deepEqual(await client.boxProblems(menu), [], `${where}: the menu's box`);
    assert.equal(await client.focusWithin(menu), true, `${where}: the focus in the menu`);
    await client.screenshot(`mode-menu-${width}-${theme}`);
    await client.driver.actions().sendKeys(Key.ESCAPE).perform();
    await client.seen(`${where}: the focus back on the menu's button`, async () => (await focused()).startsWith("button Full access"), 5_000);
    await client.screenshot(`chat-${width}-${theme}`);
  }
});
