// A new user's first start: the page renders on a fresh data folder and connects this machine
// on its own once the host list has answered (the first setup being on screen or not), which
// brings the gateway up, on screen and through the gateway's own answer.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { startClient } from "../harness.mjs";

let client;
before(async () => {
  client = await startClient("first-run");
});
after(async () => {
  await client?.stop();
});

test("the page renders and connects this machine on its own", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const shown = await client.waitForText("This machine · connected", 90_000);
  assert.match(shown, /This machine · connected/);
  // A new user has no folder yet: the new chat screen asks without one.
  await client.waitForText("What should we work on?", 60_000);
  await client.screenshot("connected-on-its-own");
});

test("connecting this machine brings its gateway up", async () => {
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, `host_connect failed: ${JSON.stringify(connected.error)}`);

  const hosts = await client.invoke("host_list");
  assert.equal(hosts.ok, true);
  assert.ok(hosts.value.some((h) => h.id === "local"), JSON.stringify(hosts.value));

  // The gateway answers through the page's road: gw_request to the connected host.
  const status = await client.invoke("gw_request", { hostId: "local", method: "hello", params: {} });
  assert.equal(status.ok, true, `gw_request failed: ${JSON.stringify(status.error)}`);

  await client.waitForText("This machine · connected");
  await client.screenshot("connected");
});
