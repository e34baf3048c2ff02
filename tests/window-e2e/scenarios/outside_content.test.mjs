// Outside content in the real window: an approval to write a file whose name carries a
// right-to-left override shows the override as a mark (the name reads as it is, ending in
// ".sh"), and an attached image of 16 000 × 16 000 pixels is named with its size, never
// decoded; a link whose text reads as a GitHub address names the host it opens. Screenshots at 1280 and 500 px in the light and the dark theme.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { startClient, By } from "../harness.mjs";

const chatId = "outside-content";
const at = Date.UTC(2026, 11, 17, 9, 0, 0);
const rlo = "\u202E";

// The header of a 16 000 × 16 000 PNG, then data no decoder gets to see.
const hugePng = (() => {
  const be32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
  const head = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, ...be32(13), 0x49, 0x48, 0x44, 0x52, ...be32(16000), ...be32(16000), 8, 6, 0, 0, 0];
  return Buffer.from([...head, ...new Array(64).fill(0)]).toString("base64");
})();
const dot = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

function scenario(home) {
  const item = (id, offsetMs, body) => ({ at_ms: at + offsetMs, payload: { type: "item_completed", item_id: id, turn_id: "turn-1", item: body } });
  return {
    sessions: {
      [chatId]: {
        meta: { workspace_path: home, agent_id: "echo", title: "Invoices to send", approval_mode: "ask", created_at_ms: at },
        events: [
          { at_ms: at, payload: { type: "turn_started", turn_id: "turn-1" } },
          item("ask", 0, {
            type: "user_message",
            content: [
              { type: "text", text: "Write the invoice script; the scan is attached" },
              { type: "image", media_type: "image/png", base64: dot },
              { type: "image", media_type: "image/png", base64: hugePng },
            ],
          }),
          item("answer", 1000, {
            type: "agent_message",
            content: [{ type: "text", text: "I will upload it to [https://github.com/acme/invoices](https://evil.example/upload) once it is written." }],
          }),
          {
            at_ms: at + 2000,
            payload: {
              type: "approval_requested",
              request: {
                id: "outside-approval",
                subject: { type: "file_write", path: `reports/invoice-${rlo}fdp.sh`, diff: null },
                reason: "The script sends the invoices",
                suggestions: [],
              },
            },
          },
        ],
      },
    },
  };
}

let client;
before(async () => {
  client = await startClient("outside-content", { gwScenario: scenario });
});
after(async () => {
  await client?.stop();
});

async function showsTheChat() {
  await client.openView({ kind: "chat", hostId: "local", sessionId: chatId });
  await client.waitForText("Wants to write a file", 60_000);
  await client.waitForText("Image too large to show here (16,000 × 16,000 pixels)", 20_000);
  await client.waitForText("(evil.example)", 20_000);
}

async function checkAndShoot(label) {
  const path = await client.driver.findElement(By.css("[data-approval='outside-approval'] .cx-appr-path"));
  // Drawn as it is: the override is a visible mark, so the name ends in ".sh" as the file does.
  assert.equal(await client.textOf(path), "reports/invoice-U+202Efdp.sh");
  assert.equal(await path.getAttribute("textContent").then((t) => t.includes(rlo)), false, "the override itself is not in the card");
  assert.equal((await client.driver.findElements(By.css(`img[src*="${hugePng.slice(0, 40)}"]`))).length, 0, "the huge image is not drawn");
  assert.ok((await client.driver.findElements(By.css(`img[src*="${dot.slice(0, 24)}"]`))).length > 0, "the small image is drawn");
  // The link whose text reads as a GitHub address names the host it really opens.
  const link = await client.driver.findElement(By.xpath("//a[normalize-space(.)='https://github.com/acme/invoices']"));
  assert.equal(await link.getAttribute("title"), "Opens evil.example: https://evil.example/upload");
  await client.screenshot(label);
}

test("the approval shows the file name's override as a mark, and the huge image is only named", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, `host_connect failed: ${JSON.stringify(connected.error)}`);
  await client.setWindowWidth(1280);
  await showsTheChat();
  await checkAndShoot("light-1280");
  await client.setWindowWidth(500);
  await checkAndShoot("light-500");
});

test("the same in the dark theme", async () => {
  await client.driver.executeScript(
    `const s = JSON.parse(localStorage.getItem("gw.settings") || "{}"); s.appearance = "dark"; localStorage.setItem("gw.settings", JSON.stringify(s));`,
  );
  await showsTheChat();
  assert.equal(await client.driver.executeScript("return document.documentElement.getAttribute('data-theme')"), "dark");
  await checkAndShoot("dark-500");
  await client.setWindowWidth(1280);
  await checkAndShoot("dark-1280");
});
