// This machine's gateway killed while a turn streams, as an outage leaves it: the open chat shows
// the turn stopped once the client is connected again, without a reload; and after a reload and
// a new connect, the data folder is served by one gateway only, the one the page talks to.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startClient, By } from "../harness.mjs";

let client;
let demo;
before(async () => {
  client = await startClient("gateway-restart", {
    gwScenario: (home) => {
      demo = path.join(home, "demo");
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
const stopShown = async () => (await d().findElements(By.xpath("//button[normalize-space(.)='Stop']"))).length > 0;

async function request(method, params) {
  const reply = await client.invoke("gw_request", { hostId: "local", method, params });
  assert.equal(reply.ok, true, `${method}: ${JSON.stringify(reply.error)}`);
  return reply.value;
}

let chatId;

test("a turn that was running when the gateway was killed shows as stopped once the gateway is back", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, `host_connect failed: ${JSON.stringify(connected.error)}`);
  const created = await request("session.create", { workspace_path: demo, agent_id: "echo", approval_mode: "auto" });
  chatId = created.session.id;
  await client.openView({ kind: "chat", hostId: "local", sessionId: chatId });
  await seen("the chat's composer", async () => (await d().findElements(By.css("textarea[aria-label='Message']"))).length > 0, 60_000);
  // A turn gets under way, and the gateway is killed at once: well before it saves the chat.
  const event = (payload) => ({ op: "event", session_id: chatId, event: { payload } });
  const [status] = await client.gwControl([
    { op: "status" },
    event({ type: "turn_started", turn_id: "t1" }),
    event({ type: "item_completed", item_id: "u1", turn_id: "t1", item: { type: "user_message", content: [{ type: "text", text: "Tidy the notes" }] } }),
    event({ type: "state_changed", state: "running" }),
    event({ type: "item_completed", item_id: "a1", turn_id: "t1", item: { type: "agent_message", content: [{ type: "text", text: "Reading the notes first" }] } }),
  ]);
  assert.equal(status.mode, "serve", "this machine's gw runs as a daemon");
  process.kill(status.pid, "SIGKILL");
  await client.waitForText("Reading the notes first", 30_000);

  await client.waitForText("The gateway restarted; the running turn was stopped.", 60_000);
  await seen("the turn ended", async () => !(await stopShown()), 20_000);
  await client.screenshot("stopped-turn");
});

test("after a reload and a new connect, one gateway serves the data folder", async () => {
  await client.openView({ kind: "chat", hostId: "local", sessionId: chatId });
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, `host_connect failed: ${JSON.stringify(connected.error)}`);
  // A chat the page makes now is known to the gateway that answers the data folder's sockets.
  const created = await request("session.create", { workspace_path: demo, agent_id: "echo", approval_mode: "auto" });
  const [status] = await client.gwControl([{ op: "status" }]);
  assert.ok(chatId in status.sessions && created.session.id in status.sessions, `the gw (pid ${status.pid}) knows ${JSON.stringify(Object.keys(status.sessions))}`);
  await client.openView({ kind: "chat", hostId: "local", sessionId: created.session.id });
  await seen("the new chat's composer", async () => (await d().findElements(By.css("textarea[aria-label='Message']"))).length > 0, 60_000);
  await request("session.prompt", { session_id: created.session.id, content: [{ type: "text", text: "still here" }] });
  await client.waitForText("still here", 30_000);
  await seen("the turn ended", async () => !(await stopShown()), 30_000);
  await client.screenshot("one-gateway");
});
