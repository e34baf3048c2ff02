// The screens reachable from the root in the real window, against this machine's stand-in gw:
// a chat started from the new chat screen and answered by echo, every Options tab, the
// Account and Archived screens, and the Slack dialog refusing a pasted text through the native
// command's own error. Screenshots in the light and the dark theme.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { startClient, By, until } from "../harness.mjs";

let client;
before(async () => {
  client = await startClient("screens");
});
after(async () => {
  await client?.stop();
});

async function setTheme(appearance) {
  await client.driver.executeScript(
    `const s = JSON.parse(localStorage.getItem("gw.settings") || "{}"); s.appearance = arguments[0]; localStorage.setItem("gw.settings", JSON.stringify(s));`,
    appearance,
  );
}

const byLabel = (tag, label) => By.css(`${tag}[aria-label="${label}"]`);

test("a chat started from the new chat screen on this machine, a folder and echo is answered", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, `host_connect failed: ${JSON.stringify(connected.error)}`);
  await client.openView({ kind: "new" });
  await client.waitForText("What should we work on?", 60_000);
  await client.waitForText("This machine", 30_000);
  const folder = await client.driver.wait(until.elementLocated(byLabel("input", "Folder")), 20_000);
  await folder.sendKeys("~");
  const box = await client.driver.wait(until.elementLocated(byLabel("textarea", "Message")), 20_000);
  await client.driver.wait(until.elementIsEnabled(box), 60_000);
  await box.sendKeys("started from the new chat screen");
  await client.screenshot("new-chat-light");
  await client.click("Start", 30_000);
  await client.seen("echo's answer", async () => {
    const done = await client.driver.findElements(By.css(".cx-row-agent:not([data-streaming])"));
    for (const d of done) if ((await d.getText()).includes("started from the new chat screen")) return true;
    return false;
  }, 90_000);
  await client.screenshot("started-chat");
});

const tabs = [
  ["General", "Behavior"],
  ["Notifications", "On this computer"],
  ["Machines", "Localhost ports"],
  ["Agents", "Every agent on your machines, with the usage each one reports."],
  ["Collaboration", "Let agents dispatch other agents"],
  ["Skills", "Every agent, every machine"],
  ["Integrations", "Where issues and threads come from, and where DMs go"],
  ["Account", "Account"],
];

test("every Options tab renders against the stand-in gw", async () => {
  await client.openView({ kind: "options" });
  for (const [tab, text] of tabs) {
    await client.click(tab, 20_000);
    await client.driver.wait(
      until.elementLocated(By.xpath(`//button[@role='tab' and @aria-selected='true' and normalize-space(.)='${tab}']`)),
      20_000,
    );
    await client.waitForText(text, 30_000);
    await client.screenshot(`options-${tab.toLowerCase()}-light`);
  }
  // The skills the stand-in keeps and its collaboration settings have arrived.
  await client.click("Skills");
  await client.waitForText("Popular", 30_000);
  await client.click("Collaboration");
  await client.seen("the collaboration settings", async () => {
    const sw = await client.driver.findElement(By.css(`[role=switch][aria-label="Let agents dispatch other agents"]`));
    return (await sw.getAttribute("disabled")) === null;
  }, 30_000);
});

test("the Slack dialog shows the native command's refusal of a pasted text", async () => {
  await client.click("Integrations");
  await client.waitForText("Slack", 30_000);
  const connect = await client.driver.wait(
    until.elementLocated(By.xpath(`//div[contains(concat(' ',@class,' '),' cx-set-row ')][.//div[normalize-space(.)='Slack']]//button[normalize-space(.)='Connect']`)),
    30_000,
  );
  await client.driver.wait(until.elementIsEnabled(connect), 30_000);
  await connect.click();
  const token = await client.driver.wait(until.elementLocated(byLabel("input", "Slack user token")), 20_000);
  assert.equal(await token.getAttribute("type"), "password");
  await token.sendKeys("not-a-token");
  await token.sendKeys("\uE007");
  await client.waitForText("That isn't a Slack user or bot token.", 30_000);
  await client.screenshot("slack-refused");
  const status = await client.invoke("slack_status");
  assert.deepEqual(status, { ok: true, value: { user: null, bot: null } });
});

test("the Account and Archived screens and Options in the dark theme", async () => {
  await setTheme("dark");
  // The title bars draw before their screens' code has loaded: wait for what each screen says.
  await client.openView({ kind: "account" });
  await client.waitForText("Not signed in", 30_000);
  await client.screenshot("account-dark");
  await client.openView({ kind: "utility", which: "archived" });
  await client.waitForText("Nothing archived", 30_000);
  await client.screenshot("archived-dark");
  await client.openView({ kind: "new" });
  await client.waitForText("What’s next in", 60_000);
  await client.screenshot("new-chat-dark");
  await client.openView({ kind: "options" });
  for (const [tab, text] of tabs) {
    await client.click(tab, 20_000);
    await client.waitForText(text, 30_000);
    await client.screenshot(`options-${tab.toLowerCase()}-dark`);
  }
  const theme = await client.driver.executeScript("return document.documentElement.getAttribute('data-theme')");
  assert.equal(theme, "dark");
});

// The composer's voice input records from the microphone: the window lets the page capture
// audio (WebKit's stand-in devices, since Xvfb has none; they skip the permission prompt, so the
// refusal of other requests is not seen here).
test("the page may record from the microphone", async () => {
  const answer = await client.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     if (!navigator.mediaDevices?.getUserMedia) return done("no media devices");
     navigator.mediaDevices.getUserMedia({ audio: true }).then(
       (s) => { s.getTracks().forEach((t) => t.stop()); done("granted"); },
       (e) => done(e.name));`,
  );
  assert.equal(answer, "granted");
});
