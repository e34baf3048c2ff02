// A transcript of work in the real window: a chat the gw starts with (its events seeded by the
// scenario) shows a tool call that opens to its input and output, a command, an edited file
// whose diff opens in a dialog from the edits row, and a waiting approval that is answered from its card
// and then opens read-only from its line among the work.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { startClient, By, Key, until } from "../harness.mjs";

const chatId = "rows-in-the-window";
const at = Date.UTC(2026, 11, 16, 9, 0, 0);

function item(id, offsetMs, body, type = "item_completed") {
  return { at_ms: at + offsetMs, payload: { type, item_id: id, turn_id: "turn-1", item: body } };
}

function scenario(home) {
  const events = [
    { at_ms: at, payload: { type: "turn_started", turn_id: "turn-1" } },
    item("ask", 0, { type: "user_message", content: [{ type: "text", text: "Tidy up the notes" }] }),
    item("read", 1000, { type: "tool_call", name: "Read", kind: "read", input: { path: "notes/todo.txt", limit: 20 }, output: "buy milk" }),
    item("list", 2000, { type: "command_exec", command: "ls notes", cwd: home, output: "todo.txt\n", exit_code: 0 }),
    item("edit", 3000, {
      type: "file_change",
      path: "notes/todo.txt",
      diff: { unified: "--- a/notes/todo.txt\n+++ b/notes/todo.txt\n@@ -1 +1,2 @@\n buy milk\n+call the plumber\n", synthetic_hunks: false },
    }),
    {
      at_ms: at + 4000,
      payload: {
        type: "approval_requested",
        request: {
          id: "rows-approval",
          subject: { type: "command", argv: ["rm", "notes/old.txt"], cwd: home },
          reason: "The old notes are kept in todo.txt now",
          suggestions: [],
        },
      },
    },
  ];
  return {
    sessions: {
      [chatId]: {
        meta: { workspace_path: home, agent_id: "echo", title: "Rows in the window", approval_mode: "ask", created_at_ms: at },
        events,
      },
    },
  };
}

let client;
before(async () => {
  client = await startClient("transcript-rows", { gwScenario: scenario });
});
after(async () => {
  await client?.stop();
});

const seen = (what, condition, ms) =>
  client.driver.wait(condition, ms).catch((e) => {
    throw new Error(`${what}: ${e.message}`);
  });

test("a seeded chat shows its tool call, command, edits and waiting approval", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, `host_connect failed: ${JSON.stringify(connected.error)}`);
  await client.openView({ kind: "chat", hostId: "local", sessionId: chatId });
  await client.waitForText("Tidy up the notes", 60_000);
  await client.waitForText("Read todo.txt", 20_000);
  await client.waitForText("Edited 1 file", 20_000);
  const shown = await client.waitForText("Wants to run a command", 20_000);
  assert.ok(shown.includes("rm notes/old.txt"), "the approval card shows the command");
  assert.ok(shown.includes("The old notes are kept in todo.txt now"), "the approval card shows the reason");
});

test("the tool call opens to its input and output", async () => {
  const head = await client.driver.findElement(By.xpath("//button[contains(., 'Read todo.txt')]"));
  await head.click();
  await seen("the tool call open", async () => (await head.getAttribute("aria-expanded")) === "true", 10_000);
  const text = await client.waitForText("buy milk", 10_000);
  assert.ok(text.includes("notes/todo.txt"), "the input summary shows the path");
});

test("the edits row opens the file's diff", async () => {
  const row = await client.driver.findElement(By.css(".cx-edit-file"));
  await row.click();
  await client.waitForText("call the plumber", 30_000);
  await client.screenshot("edits");
  await client.driver.actions().sendKeys(Key.ESCAPE).perform();
  await seen("the diff closed", async () => (await client.driver.findElements(By.css("[data-diff-dialog]"))).length === 0, 10_000);
});

test("the approval is answered from its card and shows its resolution", async () => {
  await client.click("Allow once");
  await client.waitForText("Allowed once", 30_000);
  // Answered, the request sits with the work as a line that opens to its card, read-only.
  const line = await client.driver.wait(until.elementLocated(By.xpath("//button[contains(., 'rm notes/old.txt') and contains(., 'Allowed once')]")), 20_000);
  await line.click();
  await client.driver.wait(until.elementLocated(By.css("[data-approval='rows-approval'][data-answered]")), 20_000);
  const choices = await client.driver.findElements(By.xpath("//button[normalize-space(.)='Allow once']"));
  assert.ok(choices.length > 0, "the answered card is drawn");
  for (const b of choices) assert.equal(await b.isEnabled(), false, "an answered card offers no choice again");
  await client.screenshot("answered");
});
