// A chat in the real window: a chat made on this machine's gateway opens in the chat view, a
// prompt typed into the composer is answered by the echo agent and streamed into the
// transcript; the chat's terminal drawer opens a shell on the machine that runs what is typed.
// Screenshots in the light and the dark theme.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { startClient, By, until } from "../harness.mjs";

let client;
let sessionId;
before(async () => {
  client = await startClient("chat-view");
});
after(async () => {
  await client?.stop();
});

// Opens the chat the way a reload of a tab that showed it does: the view history names it.
async function openChat(id) {
  await client.driver.executeScript(
    `sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "chat", hostId: "local", sessionId: arguments[0] }], index: 0 }));
     location.reload();`,
    id,
  );
  await client.driver.wait(async () => (await client.driver.executeScript("return document.readyState")) === "complete", 20_000);
  await client.waitForRoot();
}

test("a chat with echo opens and shows its empty transcript", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, `host_connect failed: ${JSON.stringify(connected.error)}`);
  const made = await client.invoke("gw_request", {
    hostId: "local",
    method: "session.create",
    params: { workspace_path: "~", agent_id: "echo", approval_mode: "auto", title: "Echo in the window" },
  });
  assert.equal(made.ok, true, `session.create failed: ${JSON.stringify(made.error)}`);
  sessionId = made.value.session.id;
  assert.ok(sessionId);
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
  await client.driver.wait(async () => {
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
