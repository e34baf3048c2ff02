// Messages between two chats on this machine, in the real window: the composer's "@" picker
// addresses a message to the other chat, the sender sees it go out with its delivery line
// (the receiving chat's reception is paused, so it waits), the receiving chat shows it with
// "Reply"; resuming reception delivers it, and the reply goes back by collab.send as a reply to
// that message; a receipt that comes while the chat is open changes its delivery line.
// Screenshots of both chats.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { startClient, By, until } from "../harness.mjs";

let client;
let planner;
let helper;
before(async () => {
  client = await startClient("collab-messages");
});
after(async () => {
  await client?.stop();
});

const requestId = /^app-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const byLabel = (tag, label) => By.css(`${tag}[aria-label="${label}"]`);
const textOf = (el) => client.textOf(el);
const seen = (what, cond, ms = 30_000) => client.seen(what, cond, ms);

async function gw(method, params) {
  const reply = await client.invoke("gw_request", { hostId: "local", method, params });
  assert.equal(reply.ok, true, `${method} failed: ${JSON.stringify(reply.error)}`);
  return reply.value;
}

async function createEchoChat(title) {
  const made = await gw("session.create", { workspace_path: "~", agent_id: "echo", approval_mode: "auto", title });
  assert.ok(made.session.id);
  return made.session.id;
}

// Opens the chat as a reload of a window that showed it does, and waits for its view.
async function openChat(id) {
  await client.openView({ kind: "chat", hostId: "local", sessionId: id });
  await seen(`the chat ${id} open`, until.elementLocated(By.css(`section[data-chat="local:${id}"]`)));
}

async function composer() {
  const box = await seen("the composer", until.elementLocated(byLabel("textarea", "Message")));
  await seen("the composer enabled", until.elementIsEnabled(box), 60_000);
  return box;
}

// The message row (direction "in" or "out") whose text holds `text`, as the page draws it:
// its header, its delivery line (null when none is drawn) and the row element.
function messageRow(direction, text) {
  return seen(`the ${direction} message "${text}"`, () =>
    client.driver.executeScript(
      `const row = [...document.querySelectorAll("[data-agent-message][data-direction=" + arguments[0] + "]")]
         .find((r) => r.querySelector(".cx-msg-bubble")?.innerText.includes(arguments[1]));
       if (!row) return null;
       const line = row.querySelector("[data-delivery]");
       return { row, head: row.querySelector(".cx-msg-head").innerText.replace(/\\s+/g, " ").trim(), delivery: line ? line.innerText.trim() : null };`,
      direction,
      text,
    ),
  );
}

// The one collab.send the gw received with this text.
function sentWithText(text) {
  const sends = client.gwReceived("collab.send").filter((p) => p.text === text);
  assert.equal(sends.length, 1, `collab.send of "${text}": ${JSON.stringify(client.gwReceived("collab.send"))}`);
  return sends[0];
}

test("a message addressed through the @ picker leaves the sending chat and waits for the paused chat", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, `host_connect failed: ${JSON.stringify(connected.error)}`);
  planner = await createEchoChat("Planner");
  helper = await createEchoChat("Helper");
  // The helper's agent takes no messages for now: what is sent to it waits.
  await gw("collab.set_reception", { session_id: helper, paused: true });

  await openChat(planner);
  // This machine's collaboration id comes late, as on a loaded machine: a chat offered meanwhile
  // is still addressed with it.
  await client.gwControl([{ op: "rule", method: "collab.whoami", rule: { delay_ms: 3000, times: 1 } }]);
  const box = await composer();
  await box.sendKeys("@Help");
  const option = await seen("the helper chat offered to send to", until.elementLocated(
    By.xpath("//*[@role='listbox']//*[@role='group'][@aria-label='Send to a chat']//*[@role='option'][contains(., 'Helper')]"),
  ));
  await option.click();
  const chip = await seen("the destination chip", until.elementLocated(By.css("[data-composer-destination]")));
  assert.match(await chip.getAttribute("title"), /^Sends to Echo — Helper/);
  assert.equal(await box.getAttribute("value"), "");
  await box.sendKeys("Please check the build");
  await box.sendKeys("\uE007");

  const out = await messageRow("out", "Please check the build");
  assert.equal(out.head, "You → Echo · Helper");
  assert.equal(out.delivery, "Reception paused");
  await seen("the destination chip gone", async () => (await client.driver.findElements(By.css("[data-composer-destination]"))).length === 0);

  const { handle } = await gw("collab.whoami", { session_id: helper });
  const sent = sentWithText("Please check the build");
  assert.equal(sent.session_id, planner);
  assert.equal(sent.to, handle);
  assert.match(sent.request_id, requestId);
  assert.equal(sent.report, false);
  assert.equal(sent.hops, 0);
  assert.equal(sent.reply_to ?? null, null);
  // Addressed to the other chat: this chat's agent was not prompted.
  assert.deepEqual(client.gwReceived("session.prompt"), []);
  await client.screenshot("sent");
});

test("the receiving chat shows the message with Reply; resumed, it takes it and the reply goes back as a reply", async () => {
  await openChat(helper);
  const incoming = await messageRow("in", "Please check the build");
  assert.equal(incoming.head, "You in Echo · Planner → Echo Reply");
  assert.equal(incoming.delivery, null);
  await client.waitForText("Reception paused");
  await client.click("Resume");
  await seen("the reception banner gone", async () => !(await client.shownText()).includes("Reception paused"));

  const reply = await seen("Reply", until.elementLocated(byLabel("button", "Reply to Planner")));
  await reply.click();
  const chip = await seen("the reply's destination chip", until.elementLocated(By.css("[data-composer-destination]")));
  assert.equal(await textOf(chip.findElement(By.css(".cx-composer-dest-to"))), "Reply to");
  assert.equal(await textOf(chip.findElement(By.css(".cx-composer-dest-title"))), "Planner");
  const box = await composer();
  assert.equal(await client.driver.executeScript("return document.activeElement === arguments[0]", box), true);
  await box.sendKeys("The build is green");
  await box.sendKeys("\uE007");

  const back = await messageRow("out", "The build is green");
  assert.equal(back.head, "You → Echo · Planner");
  assert.equal(back.delivery, null, "a delivered reply shows no delivery line");

  // The reply names the message it answers: the one the helper's chat received.
  const history = await gw("session.events", { session_id: helper, after_seq: 0 });
  const received = history.events.map((e) => e.payload).find((p) => p.type === "agent_message" && p.text === "Please check the build");
  assert.ok(received?.message_id, JSON.stringify(history.events.map((e) => e.payload.type)));
  const { handle } = await gw("collab.whoami", { session_id: planner });
  const sent = sentWithText("The build is green");
  assert.equal(sent.session_id, helper);
  assert.equal(sent.to, handle);
  assert.equal(sent.reply_to, received.message_id);
  assert.match(sent.request_id, requestId);
  assert.deepEqual(client.gwReceived("session.prompt"), []);
  await client.screenshot("reply");
});

test("the sending chat shows its message delivered and the reply come in", async () => {
  await openChat(planner);
  // The chat is drawn from its kept copy first, whose line still says the reception was paused;
  // the gateway's snapshot then brings the receipt.
  await seen("delivered once reception resumed: no delivery line", async () => (await messageRow("out", "Please check the build")).delivery === null);
  const answer = await messageRow("in", "The build is green");
  assert.equal(answer.head, "You in Echo · Helper → Echo Reply");
  await client.screenshot("delivered");
});

test("a reply's receipt changes the open chat's delivery line as it comes", async () => {
  await gw("collab.set_reception", { session_id: helper, paused: true });
  await (await seen("Reply", until.elementLocated(byLabel("button", "Reply to Helper")))).click();
  await seen("the reply's destination chip", until.elementLocated(By.css("[data-composer-destination]")));
  const box = await composer();
  await box.sendKeys("Thanks");
  await box.sendKeys("\uE007");
  assert.equal((await messageRow("out", "Thanks")).delivery, "Reception paused");
  const history = await gw("session.events", { session_id: planner, after_seq: 0 });
  const answered = history.events.map((e) => e.payload).find((p) => p.type === "agent_message" && p.text === "The build is green");
  assert.equal(sentWithText("Thanks").reply_to, answered?.message_id);

  // The helper's chat takes messages again: the delivered receipt reaches this open chat live.
  await gw("collab.set_reception", { session_id: helper, paused: false });
  await seen("the delivery line gone", async () => (await messageRow("out", "Thanks")).delivery === null);
});
