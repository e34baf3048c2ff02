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
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");
const build = path.resolve(process.argv[2] ?? path.join(root, "build"));
const defaults = {
  PALV_CLIENT: path.join(build, "src", "palvenor"),
  PALV_SHIPPED_GW: path.join(build, "src", "gw"),
  PALV_STANDIN_BIN: path.join(build, "testkit", "bin"),
  PALV_NODE_MODULES: path.join(root, "frontend", "node_modules"),
  PALV_ARTIFACTS: path.join(build, "bench-artifacts", "window-flood"),
};
for (const [name, value] of Object.entries(defaults)) process.env[name] ??= value;

const { startClient, By } = await import("../tests/window-e2e/harness.mjs");

const floodEvents = Number(process.env.FLOOD_EVENTS ?? 100_000);
const deltasPerMessage = 100;
const endMarker = "flood-drained-marker";

// Direct children of `pid`, with their command names.
function childrenOf(pid) {
  let out = "";
  try {
    out = execFileSync("ps", ["-o", "pid=,comm=", "--ppid", String(pid)], { encoding: "utf8" }).trim();
  } catch {
    return []; // ps exits 1 when there is none
  }
  return out ? out.split("\n").map((l) => { const [p, ...c] = l.trim().split(/\s+/); return { pid: Number(p), comm: c.join(" ") }; }) : [];
}

function findProcess(top, name, depth = 4) {
  for (const child of childrenOf(top)) {
    if (child.comm.startsWith(name)) return child.pid;
    if (depth > 0) {
      const found = findProcess(child.pid, name, depth - 1);
      if (found) return found;
    }
  }
  return null;
}

function statusMib(pid, field) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const line = status.split("\n").find((l) => l.startsWith(field));
  return line ? Number(line.slice(field.length).trim().split(/\s+/)[0]) / 1024 : NaN;
}
const resetPeak = (pid) => fs.writeFileSync(`/proc/${pid}/clear_refs`, "5");

// The notification lines of the flood for `subscription`, seqs after `lastSeq`: agent
// messages of `deltasPerMessage` deltas each, every one started and completed, the last
// message's text ending with the marker.
function floodLines(subscription, lastSeq) {
  let seq = lastSeq;
  const lines = [];
  const event = (payload) => {
    seq += 1;
    const envelope = { at_ms: Date.now(), payload, seq };
    lines.push(JSON.stringify({ method: "event", params: { event: envelope, seq, subscription_id: subscription } }));
  };
  // At least one message, which carries the end marker the run waits for.
  const messages = Math.max(1, Math.floor(floodEvents / (deltasPerMessage + 2)));
  for (let m = 0; m < messages; ++m) {
    const item = `flood-${m}`;
    const last = m === messages - 1;
    event({ type: "item_started", item_id: item, turn_id: "flood-turn", item: { type: "agent_message", content: [{ type: "text", text: "" }] } });
    let said = "";
    for (let d = 0; d < deltasPerMessage; ++d) {
      const piece = `word${d} `;
      said += piece;
      event({ type: "item_delta", item_id: item, delta: { text: piece } });
    }
    if (last) said += endMarker;
    event({ type: "item_completed", item_id: item, turn_id: "flood-turn", item: { type: "agent_message", content: [{ type: "text", text: said }] } });
  }
  return { text: `${lines.join("\n")}\n`, count: lines.length };
}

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
  await client.driver.executeScript(
    `sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "chat", hostId: "local", sessionId: arguments[0] }], index: 0 }));
     location.reload();`,
    sessionId,
  );
  await client.waitForRoot();
  await client.waitForText("Flood", 60_000);
  await client.driver.wait(async () => (await client.driver.findElements(By.css("textarea[aria-label='Message']"))).length > 0, 60_000);

  const [status] = await client.gwControl([{ op: "status" }]);
  const subscription = Object.entries(status.subscriptions).find(([, session]) => session === sessionId)?.[0];
  if (!subscription) throw new Error(`the chat has no subscription: ${JSON.stringify(status.subscriptions)}`);
  const flood = floodLines(subscription, status.sessions[sessionId] ?? 0);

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
