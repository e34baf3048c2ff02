#!/usr/bin/env node
// A flood from the gateway into the real window: an open chat on this machine's stand-in gw
// gets 100,000 events as fast as the pipe takes them (agent messages streamed in deltas), and
// this prints the resident memory of the client and of its web process idle, at their peak
// and after, and the time until the page has drained the flood (the last message shown).
// Runs the built client under Xvfb through WebKitWebDriver, as the window tests do:
//   xvfb-run -a -s "-screen 0 1280x900x24" node bench/window_flood.mjs [build-dir]
// (needs scripts/build first; the window harness's programs: WebKitWebDriver, selenium).
// FLOOD_EVENTS sets the number of events, FLOOD_DRAIN_LIMIT_MS how long the page may take.
// Measured on a loaded machine (load 25): the gw writes 99,960 events (22 MiB) in 4.6 s, the
// page has taken them at 5.1 s and shows the last message at 52 s; client RSS 166/196/172 MiB,
// web process 362/568/544 MiB (it then holds 980 messages of 100 words).
// The transcript stopped following the end during the flood (rows growing below the bottom
// were taken for the user leaving it), so the script had to bring it back with "Jump to
// latest". With the list following its end through the flood (taskset -c 6,7, same build
// otherwise): before, load 16: written 3.5 s, taken 4.1 s, shown 30.6 s, web process
// 395/620/571 MiB; after, load 38: written 3.9 s, taken 4.6 s, shown 22.3 s, web process
// 361/615/538 MiB; 10,000 events after, load 36: taken 0.3 s, shown 2.8 s (8.2 s before at load 25).
// What is left is the page's own work per event in WebKit (about 0.18 ms); the same flood in
// headless Chromium (frontend: npm run bench:flood) is shown 2.4 s after it starts.
import fs from "node:fs";
import { endMarker, findProcess, floodLines, statusMib, useBuild } from "./window_bench_support.mjs";

useBuild("window-flood");
const { startClient, By } = await import("../tests/window-e2e/harness.mjs");

const floodEvents = Number(process.env.FLOOD_EVENTS ?? 100_000);

const resetPeak = (pid) => fs.writeFileSync(`/proc/${pid}/clear_refs`, "5");

// Until the last message is shown: a transcript that stopped following the end during the
// flood is brought back to it, as a user would with "Jump to latest".
async function waitForLastMessage(ms) {
  const limit = Date.now() + ms;
  while (Date.now() < limit) {
    if ((await client.shownText()).includes(endMarker)) return;
    const jump = await client.driver.findElements(By.xpath("//button[normalize-space(.)='Jump to latest']"));
    if (jump.length > 0) await jump[0].click().catch(() => {});
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  await client.screenshot("not-drained");
  throw new Error(`the page did not show the flood's last message within ${ms} ms`);
}

const client = await startClient("window-flood");
try {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  if (!connected.ok) throw new Error(`host_connect: ${JSON.stringify(connected.error)}`);
  const made = await client.invoke("gw_request", {
    hostId: "local",
    method: "session.create",
    params: { workspace_path: "~", agent_id: "echo", approval_mode: "auto", title: "Flood" },
  });
  if (!made.ok) throw new Error(`session.create: ${JSON.stringify(made.error)}`);
  const sessionId = made.value.session.id;
  await client.openView({ kind: "chat", hostId: "local", sessionId });
  await client.waitForText("Flood", 60_000);
  await client.driver.wait(async () => (await client.driver.findElements(By.css("textarea[aria-label='Message']"))).length > 0, 60_000);

  const [status] = await client.gwControl([{ op: "status" }]);
  const subscription = Object.entries(status.subscriptions).find(([, session]) => session === sessionId)?.[0];
  if (!subscription) throw new Error(`the chat has no subscription: ${JSON.stringify(status.subscriptions)}`);
  const flood = floodLines(subscription, status.sessions[sessionId] ?? 0, floodEvents);

  const clientPid = findProcess(client.driverProcess.pid, "palvenor");
  const webPid = clientPid && findProcess(clientPid, "WebKitWebProces");
  if (!clientPid || !webPid) throw new Error(`processes not found (client ${clientPid}, web ${webPid})`);
  await new Promise((resolve) => setTimeout(resolve, 2000));
  const idle = { client: statusMib(clientPid, "VmRSS:"), web: statusMib(webPid, "VmRSS:") };
  resetPeak(clientPid);
  resetPeak(webPid);

  const start = Date.now();
  await client.gwControl([{ op: "raw", text: flood.text }], 120_000);
  const written = Date.now() - start;
  // The page answers a command only after the messages sent to it before the answer.
  const taken = await client.invoke("host_list", {}, 600_000);
  if (!taken.ok) throw new Error(`host_list: ${JSON.stringify(taken.error)}`);
  const takenMs = Date.now() - start;
  await waitForLastMessage(Number(process.env.FLOOD_DRAIN_LIMIT_MS ?? 600_000));
  const drained = Date.now() - start;
  const peak = { client: statusMib(clientPid, "VmHWM:"), web: statusMib(webPid, "VmHWM:") };
  await new Promise((resolve) => setTimeout(resolve, 5000));
  const after = { client: statusMib(clientPid, "VmRSS:"), web: statusMib(webPid, "VmRSS:") };
  const mib = (v) => v.toFixed(0);
  console.log(`flood: ${flood.count} events (${(flood.text.length / 1048576).toFixed(1)} MiB of lines)`);
  console.log(`written by the gw in ${(written / 1000).toFixed(1)} s; all taken by the page in ${(takenMs / 1000).toFixed(1)} s; last message shown in ${(drained / 1000).toFixed(1)} s`);
  console.log(`client RSS MiB idle/peak/after: ${mib(idle.client)}/${mib(peak.client)}/${mib(after.client)}`);
  console.log(`web process RSS MiB idle/peak/after: ${mib(idle.web)}/${mib(peak.web)}/${mib(after.web)}`);
  await client.screenshot("drained");
} finally {
  await client.stop();
}
