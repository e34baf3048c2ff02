// The machines in the real window: this machine connects once set-up is done, the
// Machines tab of Options lists it connected with its agents, the status bar shows the
// echo agent, and a gateway that comes back older than this app is offered its update.
// Screenshots in the light and the dark theme.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { startClient, By, until } from "../harness.mjs";

let client;
before(async () => {
  client = await startClient("machines");
});
after(async () => {
  await client?.stop();
});

// WebDriver's code of the Control key.
const control_key = "\uE009";

async function openMachinesTab() {
  await client.driver.actions().keyDown(control_key).sendKeys(",").keyUp(control_key).perform();
  const tab = await client.driver.wait(until.elementLocated(By.xpath("//*[@role='tab'][contains(normalize-space(.), 'Machines')]")), 10_000);
  // The screen may still be coming in: click once the tab takes the click.
  await client.driver.wait(() => tab.click().then(() => true, () => false), 10_000);
  await client.driver.wait(until.elementLocated(By.css("#fleet-card-local")), 10_000);
}

async function cardText() {
  return client.driver.executeScript("return document.querySelector('#fleet-card-local')?.innerText ?? ''");
}

async function waitForCard(text, ms = 30_000) {
  let last = "";
  try {
    await client.driver.wait(async () => (last = await cardText()).includes(text), ms);
  } catch {
    throw new Error(`the machine card did not show "${text}" within ${ms} ms; it shows:\n${last}`);
  }
}

// The stand-in gw's control socket, found under the client's sandbox once its daemon runs.
function findControlSockets() {
  const found = [];
  const walk = (dir, depth) => {
    if (depth > 8) return;
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.name === "control.sock") found.push(p);
      else if (e.isDirectory() && !e.isSymbolicLink()) walk(p, depth + 1);
    }
  };
  walk(path.join(client.root, "wsl"), 0);
  return found;
}

async function controlSocket() {
  let found = [];
  await client.driver.wait(async () => (found = findControlSockets()).length > 0, 20_000).catch(() => {});
  assert.equal(found.length, 1, `control sockets: ${JSON.stringify(found)}`);
  return found[0];
}

async function control(op) {
  const socket = await controlSocket();
  return new Promise((resolve, reject) => {
    const s = net.createConnection(socket);
    let got = "";
    s.setEncoding("utf8");
    s.on("data", (d) => {
      got += d;
      if (got.includes("\n")) {
        s.end();
        resolve(JSON.parse(got.split("\n")[0]));
      }
    });
    s.on("error", reject);
    s.write(`${JSON.stringify(op)}\n`);
  });
}

test("this machine connects on its own and the Machines tab shows it with its agents", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  // The page connects this machine on its own; connecting it here as well waits for the
  // provisioning to finish however long a loaded machine takes.
  const connected = await client.invoke("host_connect", { hostId: "local" }, 180_000);
  assert.equal(connected.ok, true, `host_connect failed: ${JSON.stringify(connected.error)}`);
  await client.waitForText("This machine · connected", 30_000);
  await openMachinesTab();
  await waitForCard("connected");
  await waitForCard("This machine");
  await waitForCard("1 agent");
  await waitForCard("Keeps awake while agents run");
  await client.waitForText("Echo");
  await client.screenshot("machines-light");
});

test("a gateway older than this app is offered its update", async () => {
  const set = await control({ op: "set_version", version: "0.1.0" });
  assert.equal(set.ok, true, JSON.stringify(set));
  // The daemon restarts; the client dials again and the new greeting is rated against the app.
  await control({ op: "restart" }).catch(() => {});
  await waitForCard("Gateway out of date", 60_000);
  await waitForCard("update available");
  await waitForCard("Update gateway");
  await waitForCard("Sync version");
  await client.screenshot("machines-update");
});

test("the Machines tab in the dark theme", async () => {
  await client.reload(`const s = JSON.parse(localStorage.getItem("gw.settings") || "{}"); s.appearance = "dark"; localStorage.setItem("gw.settings", JSON.stringify(s));`);
  await client.waitForText("This machine · connected", 60_000);
  await openMachinesTab();
  await waitForCard("Gateway out of date", 30_000);
  const theme = await client.driver.executeScript("return document.documentElement.getAttribute('data-theme')");
  assert.equal(theme, "dark");
  await client.screenshot("machines-dark");
});
