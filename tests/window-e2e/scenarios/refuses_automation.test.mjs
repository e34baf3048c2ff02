// The client lets a WebDriver in only when the test started it with the automation switch:
// started by the driver without it, the client keeps the driver out and the session is refused.
import { test } from "node:test";
import assert from "node:assert/strict";
import { launch, within } from "../harness.mjs";

test("started by the driver without the switch, the client refuses the session", async () => {
  const { client, session } = await launch("refuses-automation", { args: [] });
  try {
    const outcome = await within(session, 60_000, "the session request");
    if (outcome.driver) {
      await outcome.driver.quit().catch(() => {});
      assert.fail("the driver got a session without the automation switch");
    }
    assert.equal(outcome.error.name, "SessionNotCreatedError", String(outcome.error));
    const refusal = await client.log.waitFor(/automation refused/, 10_000);
    assert.match(refusal, /without the automation switch/);
  } finally {
    await client.stop();
  }
});
