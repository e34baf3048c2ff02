// What a new user meets first, in the real window: a chat whose turn was running when the page
// attached shows its end as the turn's end, never as a failure; the new chat screen of a machine
// whose only project holds no chat yet starts with that project's folder, shows the end of its
// path in the width the field has, refuses a folder typed without a full path with a sentence
// before anything is sent, and drops a start's error once another folder is chosen.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startClient, By, Key, until } from "../harness.mjs";

const runningId = "running-when-attached";
const at = Date.UTC(2026, 11, 16, 9, 0, 0);
let demo;

function scenario(home) {
  demo = path.join(home, "work", "clients", "acme-corporation", "services", "demo");
  fs.mkdirSync(demo, { recursive: true });
  return {
    workspaces: [demo],
    sessions: {
      [runningId]: {
        meta: { workspace_path: demo, agent_id: "echo", title: "Running when attached", approval_mode: "auto", created_at_ms: at },
        events: [
          { at_ms: at, payload: { type: "turn_started", turn_id: "t1" } },
          { at_ms: at, payload: { type: "item_completed", item_id: "u1", turn_id: "t1", item: { type: "user_message", content: [{ type: "text", text: "List the notes" }] } } },
          { at_ms: at + 1000, payload: { type: "item_completed", item_id: "c1", turn_id: "t1", item: { type: "command_exec", command: "ls notes", cwd: demo, output: "todo.txt\n", exit_code: 0 } } },
        ],
      },
    },
  };
}

let client;
before(async () => {
  client = await startClient("first-chat", { gwScenario: scenario });
});
after(async () => {
  await client?.stop();
});

const d = () => client.driver;
const seen = (what, cond, ms) => client.seen(what, cond, ms);
const folderField = () => seen("the Folder field", until.elementLocated(By.css("input[aria-label='Folder']")), 20_000);

test("a turn that was running when the page attached ends as finished, not failed", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, `host_connect failed: ${JSON.stringify(connected.error)}`);
  await client.openView({ kind: "chat", hostId: "local", sessionId: runningId });
  await client.waitForText("List the notes", 60_000);
  // The page attached after the turn started: its snapshot carries the work, not the turn.
  await client.gwControl([
    { op: "event", session_id: runningId, event: { payload: { type: "item_completed", item_id: "a1", turn_id: "t1", item: { type: "agent_message", content: [{ type: "text", text: "One file: todo.txt" }] } } } },
    { op: "event", session_id: runningId, event: { payload: { type: "turn_completed", turn_id: "t1", usage: { input_tokens: 3, output_tokens: 3 } } } },
  ]);
  const shown = await client.waitForText("One file: todo.txt", 30_000);
  await seen("the chat idle", async () => (await d().findElements(By.css("button[aria-label='Stop']"))).length === 0, 20_000);
  await client.screenshot("finished-turn");
  assert.ok(!(await client.shownText()).includes("Turn failed"), `a finished turn reads as failed:\n${shown}`);
});

test("the new chat screen starts with the only project's folder, its end shown in the field's width", async () => {
  // The machine's only project is then the listed folder that holds no chat.
  const deleted = await client.invoke("gw_request", { hostId: "local", method: "session.delete", params: { session_id: runningId } });
  assert.equal(deleted.ok, true, JSON.stringify(deleted.error));
  await client.openView({ kind: "new" });
  await client.waitForText("What’s next in demo?", 60_000);
  for (const width of [1280, 500]) {
    await client.setWindowWidth(width);
    const field = await folderField();
    // Away from the field: the project's label and the path, shortened from the left to fit.
    await d().executeScript("document.activeElement?.blur()");
    const fit = await seen(`the folder shown to fit at ${width} px`, async () => {
      const r = await d().executeScript(
        `const f = arguments[0]; return { value: f.value, scroll: f.scrollWidth, client: f.clientWidth };`,
        field,
      );
      return r.value.startsWith("demo · ") && r.value.endsWith("/demo") && r.scroll <= r.client ? r : null;
    }, 10_000).catch(async (e) => {
      const r = await d().executeScript("const f = arguments[0]; return [f.value, f.scrollWidth, f.clientWidth]", field);
      throw new Error(`${e.message}\nthe field shows ${JSON.stringify(r)}`);
    });
    assert.ok(fit.value.includes("…/"), `the long path is shortened: ${fit.value}`);
    await client.screenshot(`folder-${width}`);
  }
  await client.setWindowWidth(1280);
});

test("a folder typed without a full path is refused with a sentence and nothing is sent", async () => {
  const field = await folderField();
  await field.click();
  await d().actions().keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).perform();
  await field.sendKeys(Key.BACK_SPACE, "demo");
  await client.waitForText("Choose the folder by its full path, starting with / or ~.", 10_000);
  const box = await seen("the composer", until.elementLocated(By.css("textarea[aria-label='Message']")), 20_000);
  await d().wait(until.elementIsEnabled(box), 30_000);
  await box.sendKeys("list the notes");
  const start = await d().findElement(By.xpath("//button[normalize-space(.)='Start']"));
  assert.equal(await start.isEnabled(), false, "Start is offered for a relative folder");
  await box.sendKeys(Key.ENTER);
  await client.screenshot("relative-folder");
  assert.deepEqual(client.gwReceived("session.create"), [], "a start went out for a relative folder");
});

test("a start's error goes once another folder is chosen", async () => {
  const field = await folderField();
  await field.click();
  await d().actions().keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).perform();
  await field.sendKeys(Key.BACK_SPACE, path.join(path.dirname(demo), "no-such-folder"));
  const box = await d().findElement(By.css("textarea[aria-label='Message']"));
  await box.click();
  await client.click("Start", 20_000);
  const failed = await seen("the start's error", async () => {
    const alerts = await d().findElements(By.css(".cx-error-line[role=alert]"));
    return alerts.length > 0 ? client.textOf(alerts[0]) : null;
  }, 30_000);
  assert.ok(failed.length > 0);
  // Picking the project from the folder's list.
  await field.click();
  await d().actions().keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).perform();
  await field.sendKeys(Key.BACK_SPACE, "dem");
  const option = await seen("the demo project in the list", until.elementLocated(By.xpath("//*[@role='option'][contains(., 'demo')]")), 10_000);
  await option.click();
  await seen("the error gone", async () => (await d().findElements(By.css(".cx-error-line[role=alert]"))).length === 0, 10_000);
  await client.waitForText("What’s next in demo?", 10_000);
  await client.screenshot("error-cleared");
});
