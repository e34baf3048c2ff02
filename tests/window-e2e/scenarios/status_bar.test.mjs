// The status bar in the real window while the open chat's agent waits for its plan's usage
// limit: it carries the chat's limit control ("Limit reached · " left out on a narrow window),
// whose "Continue then" asks the gateway to continue.
// Screenshots at 1280 and 500 px in the light and the dark theme.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { startClient, By } from "../harness.mjs";

let client;
let sessionId;
before(async () => {
  client = await startClient("status-bar");
});
after(async () => {
  await client?.stop();
});

const limitBox = () => client.driver.findElements(By.css('footer[aria-label="Status bar"] [aria-label="Chat usage limit"]'));

async function limitText() {
  const [box] = await limitBox();
  return box ? client.textOf(box) : null;
}

async function openInTheme(appearance) {
  await client.driver.executeScript(
    `const s = JSON.parse(localStorage.getItem("gw.settings") || "{}"); s.appearance = arguments[0]; localStorage.setItem("gw.settings", JSON.stringify(s));`,
    appearance,
  );
  await client.openView({ kind: "chat", hostId: "local", sessionId });
  await client.waitForText("Limited in the window", 60_000);
}

test("a chat whose agent reached its limit shows the limit control in the status bar", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, `host_connect failed: ${JSON.stringify(connected.error)}`);
  const made = await client.invoke("gw_request", {
    hostId: "local",
    method: "session.create",
    params: { workspace_path: "~", agent_id: "echo", approval_mode: "auto", title: "Limited in the window" },
  });
  assert.equal(made.ok, true, `session.create failed: ${JSON.stringify(made.error)}`);
  sessionId = made.value.session.id;
  await client.openView({ kind: "chat", hostId: "local", sessionId });
  await client.waitForText("Limited in the window", 60_000);
  const wait = { window: "session", resets_at_ms: Date.now() + 3 * 3_600_000, attempts: 0, alternatives: [] };
  await client.gwControl([{ op: "event", session_id: sessionId, event: { payload: { type: "session_limit", wait } } }]);
  await client.seen("the status bar's limit control", async () => /^Limit reached · resets at /.test((await limitText()) ?? ""), 30_000);
});

test("at 1280 and 500 px in both themes the status bar keeps one line", async () => {
  for (const appearance of ["light", "dark"]) {
    await openInTheme(appearance);
    for (const width of [1280, 500]) {
      await client.setWindowWidth(width);
      const want = width === 500 ? /^resets at / : /^Limit reached · resets at /;
      await client.seen(`the limit control at ${width} px`, async () => want.test((await limitText()) ?? ""), 30_000);
      const bar = await client.driver.findElement(By.css('footer[aria-label="Status bar"]'));
      const oneLine = await client.driver.executeScript("return arguments[0].scrollHeight <= arguments[0].clientHeight + 1", bar);
      assert.equal(oneLine, true, `the status bar wraps at ${width} px`);
      await client.screenshot(`limit-${width}-${appearance}`);
    }
  }
  await client.setWindowWidth(1280);
});

test("Continue then in the status bar asks the gateway to continue", async () => {
  const [box] = await limitBox();
  const button = await box.findElement(By.xpath(".//button[normalize-space()='Continue then']"));
  await button.click();
  await client.seen("the continue request", async () => client.gwReceived("session.set_limit_continue").length > 0, 30_000);
  assert.deepEqual(client.gwReceived("session.set_limit_continue"), [{ session_id: sessionId, enabled: true }]);
});
