// Benchmark (printed, never asserted): a flood of live events into an open chat in headless
// Chromium with the fake bridge, sent in batches of the native channel's size as fast as the
// page takes them: the time until the page has taken every batch and until the last message
// is shown, and whether the transcript kept following the end.
//   FLOOD_EVENTS=20000 FLOOD_PROFILE=/tmp/flood.cpuprofile npm run bench:flood
import { writeFileSync } from "node:fs";
import { describe, it } from "vitest";
import { browserSuite } from "../harness";
import { floodItems, gwCalls, openChat, pushFlood } from "../fakeChats";

const events = Number(process.env.FLOOD_EVENTS ?? 20_000);
const perBatch = 1100; // about the 256 KiB the native channel sends at once
const deltasPerMessage = 100;
const marker = "flood-drained-marker";

const { withPage } = browserSuite();

describe("event flood", () => {
  it("prints how long the page takes to show a flood of streamed messages", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Flood chat" }] } };
    await withPage({ bridge }, async (page) => {
      await page.getByRole("heading", { name: "Flood chat" }).waitFor();
      await page.getByRole("textbox", { name: "Message" }).waitFor();
      const attach = (await gwCalls(page, "session.attach")).at(-1) as { subscription_id: string };
      const cdp = process.env.FLOOD_PROFILE ? await page.context().newCDPSession(page) : null;
      if (cdp) {
        await cdp.send("Profiler.enable");
        await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
        await cdp.send("Profiler.start");
      }
      const messages = Math.floor(events / (deltasPerMessage + 2));
      const items = floodItems(attach.subscription_id, messages, deltasPerMessage, marker);
      const result = await pushFlood(page, items, perBatch, marker);
      if (cdp) {
        const { profile } = await cdp.send("Profiler.stop");
        writeFileSync(process.env.FLOOD_PROFILE!, JSON.stringify(profile));
      }
      console.log(
        `event flood: ${items.length} events in batches of ${perBatch}: all taken in ${(result.takenMs / 1000).toFixed(2)} s, ` +
          `last message shown in ${(result.shownMs / 1000).toFixed(2)} s; "Jump to latest" ${result.jumpShown ? "appeared" : "never appeared"}`,
      );
    }, openChat("s1"));
  });
});
