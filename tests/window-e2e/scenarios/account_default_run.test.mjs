// The account as the default run offers it, in the real window: the site stand-in, told of this
// machine's gw link as scripts/run tells it, signs the person in; the sign-in links "This
// machine" without an error; "Enter a code" says why a code is refused, and a code it approves
// adds a machine the list keeps.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { startClient, within, By, until } from "../harness.mjs";

const bin = process.env.PALV_STANDIN_BIN;
const linkCode = "LNKD-MCHN";
let client;
let site;
let origin;
let keyDir;
let endpointId;

// Starts the site stand-in and resolves the origin its first line names.
async function startSite(args) {
  site = spawn(path.join(bin, "site-standin"), args, { stdio: ["ignore", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: site.stdout });
  const first = await within(new Promise((resolve) => lines.once("line", resolve)), 20_000, "the site stand-in's first line");
  const m = /^site-standin: serving (http:\/\/127\.0\.0\.1:\d+)$/.exec(first);
  assert.ok(m, first);
  return m[1];
}

before(async () => {
  // This machine's gw key, made before the client starts, as scripts/run asks the gw for its id.
  keyDir = fs.mkdtempSync(path.join(os.tmpdir(), "palv-gw-key-"));
  endpointId = execFileSync(path.join(bin, "gw"), ["endpoint-id", "--data-dir", keyDir], { encoding: "utf8" }).trim();
  origin = await startSite(["--gateway-link", linkCode, endpointId, "desk"]);
  client = await startClient("account-default-run", {
    extraEnv: { PALVENOR_SITE_ORIGIN: origin },
    gwScenario: (home) => {
      fs.copyFileSync(path.join(keyDir, "p2p.key"), path.join(home, ".local", "share", "vantrel-gateway", "p2p.key"));
      return { account: { link: { user_code: linkCode, user_id: "demo-user" } } };
    },
  });
});
after(async () => {
  await client?.stop();
  site?.kill();
  if (keyDir) fs.rmSync(keyDir, { recursive: true, force: true });
});

const d = () => client.driver;
const seen = (what, cond, ms) => client.seen(what, cond, ms);
const accountRows = async () => {
  const rows = await d().findElements(By.css("ul[aria-label='Account machines'] li"));
  return Promise.all(rows.map((r) => client.textOf(r)));
};

// Clicks `label` once the page stops moving it: right after a resize the column is laid out
// again, and a click at the button's old place meets another element.
async function clickSettled(label) {
  await seen(`${label} clicked`, async () => {
    try {
      await client.click(label, 10_000);
      return true;
    } catch (e) {
      if (e?.name === "ElementClickInterceptedError") return false;
      throw e;
    }
  }, 10_000);
}

// Opens "Enter a code" once the page lets a click reach it (it may still be laying the screen
// out after a resize or a reload); resolves the code field.
async function openCodeForm() {
  return seen("the code form open", async (driver) => {
    const [field] = await driver.findElements(By.css("input[aria-label='Code shown on the machine']"));
    if (field) return field;
    const [button] = await driver.findElements(By.xpath("//button[normalize-space(.)='Enter a code']"));
    await button?.click().catch((e) => {
      if (e?.name !== "ElementClickInterceptedError") throw e;
    });
    return false;
  }, 20_000);
}

test("signing in links This machine, with no error", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, `host_connect failed: ${JSON.stringify(connected.error)}`);
  await client.openView({ kind: "account" });
  await client.click("Sign in", 30_000);
  const code = await seen("the sign-in code", async () => {
    const [el] = await d().findElements(By.css("[aria-label='Sign-in code']"));
    return el ? (await client.textOf(el)).trim() : null;
  }, 30_000);
  // The person confirms the code on the site's page.
  const confirmed = await fetch(`${origin}/device`, {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: `user_code=${encodeURIComponent(code)}`,
  });
  assert.equal(confirmed.status, 200);
  await client.waitForText("Demo User", 60_000);
  const rows = await seen("This machine in the account's machines", async () => {
    const r = await accountRows();
    return r.some((t) => t.includes("desk") && t.includes("This computer")) ? r : null;
  }, 60_000);
  assert.equal(rows.length, 1, rows.join("\n"));
  assert.ok(!(await client.shownText()).includes("Couldn't link a machine"), await client.shownText());
  await client.screenshot("linked");
});

test("Enter a code says why a code is refused, and an approved code's machine stays listed", async () => {
  const field = await openCodeForm();
  await field.sendKeys("bcdf1");
  await client.waitForText("Codes have no vowels, 0 or 1: type the code as gw login shows it.", 10_000);
  const approve = () => d().findElement(By.xpath("//button[normalize-space(.)='Approve']"));
  assert.equal(await (await approve()).isEnabled(), false);
  await client.screenshot("code-refused");
  await field.sendKeys("ghjk");
  await d().wait(until.elementIsEnabled(await approve()), 10_000);
  assert.ok(!(await client.shownText()).includes("Codes have no vowels"));
  await (await approve()).click();
  await client.waitForText("Machine added", 30_000);
  await seen("the approved machine listed", async () => (await accountRows()).some((t) => t.includes("Server BCDF-GHJK")), 30_000);
  await client.screenshot("machine-added");
});

test("the refused code's reason at 1280 and 500 px, in the light and the dark theme", async () => {
  for (const appearance of ["light", "dark"]) {
    await client.reload(`const s = JSON.parse(localStorage.getItem("gw.settings") || "{}"); s.appearance = arguments[0]; localStorage.setItem("gw.settings", JSON.stringify(s));`, [appearance]);
    await client.openView({ kind: "account" });
    // The screen settles once the account's machines are in (the rows above them change first).
    await seen("the account's machines", async () => (await accountRows()).some((t) => t.includes("This computer")), 30_000);
    for (const width of [1280, 500]) {
      await client.setWindowWidth(width);
      const field = await openCodeForm();
      await field.sendKeys("bcdf1");
      const hint = await seen("the refused code's reason", until.elementLocated(By.xpath("//*[@role='status'][contains(., 'Codes have no vowels')]")), 10_000);
      const dialog = await d().findElement(By.css("[role='dialog']"));
      assert.deepEqual(await client.boxProblems(dialog), [], `the dialog at ${width} px`);
      assert.ok(await hint.isDisplayed());
      await client.screenshot(`code-refused-${appearance}-${width}`);
      await clickSettled("Cancel");
      await seen("the dialog closed", async () => (await d().findElements(By.css("[role='dialog']"))).length === 0, 10_000);
    }
  }
  await client.setWindowWidth(1280);
});
