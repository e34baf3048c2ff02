// The first-run setup in the real window, as a keyboard user meets it: this machine is chosen,
// connects and lists its agent, and "Finish setup" leaves the focus where typing goes on (the
// new chat's message box), never on the page's body.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startClient, By, Key, until } from "../harness.mjs";

let client;
before(async () => {
  client = await startClient("setup-wizard", {
    gwScenario: (home) => {
      const demo = path.join(home, "demo");
      fs.mkdirSync(demo, { recursive: true });
      return { workspaces: [demo] };
    },
  });
});
after(async () => {
  await client?.stop();
});

const d = () => client.driver;
const seen = (what, cond, ms) => client.seen(what, cond, ms);
const button = (label) => By.xpath(`//button[normalize-space(.)='${label}']`);

test("finishing the setup leaves the focus in the new chat's message box", async () => {
  await client.waitForRoot();
  await client.waitForText("Where should your agents run?", 30_000);
  await client.click("Use this machine", 20_000);
  const finish = await seen("Finish setup enabled", async () => {
    const found = await d().findElements(button("Finish setup"));
    return found.length > 0 && (await found[0].isEnabled()) ? found[0] : null;
  }, 120_000);
  await client.screenshot("ready-to-finish");
  // As a keyboard user presses it: focused, then Enter.
  await d().executeScript("arguments[0].focus()", finish);
  await d().actions().sendKeys(Key.ENTER).perform();
  const message = await seen("the new chat's message box", until.elementLocated(By.css("textarea[aria-label='Message']")), 30_000);
  await d().wait(until.elementIsEnabled(message), 60_000);
  const focused = await seen("the focus on the message box", async () => d().executeScript("return document.activeElement === arguments[0]", message), 20_000).catch(async (e) => {
    const where = await d().executeScript("const a = document.activeElement; return a ? a.outerHTML.slice(0, 160) : 'none'");
    throw new Error(`${e.message.split("\n")[0]}; the focus is on ${where}`);
  });
  assert.equal(focused, true);
  await client.screenshot("after-finish");
});
