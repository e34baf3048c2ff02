// A lost web process in the real window: the page's process is killed while a chat is open in
// a long sidebar (drawn in part). The client reloads the page once, which comes back on the same
// chat and attaches it again.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startClient } from "../harness.mjs";

const at = Date.UTC(2026, 11, 16, 9, 0, 0);
const chats = 120;
const projects = 12;
const openId = "lost107";

let client;
before(async () => {
  client = await startClient("page-process-lost", {
    gwScenario: (home) => {
      const folders = Array.from({ length: projects }, (_, j) => {
        const folder = path.join(home, `project-${j}`);
        fs.mkdirSync(folder, { recursive: true });
        return folder;
      });
      return {
        sessions: Object.fromEntries(
          Array.from({ length: chats }, (_, i) => [
            `lost${i}`,
            {
              meta: { workspace_path: folders[i % projects], agent_id: "echo", title: `Lost chat ${i}`, approval_mode: "auto", created_at_ms: at + i * 1000 },
              events: [{ at_ms: at + i * 1000, payload: { type: "item_completed", item_id: `u${i}`, turn_id: "t", item: { type: "user_message", content: [{ type: "text", text: `Hello ${i}` }] } } }],
            },
          ]),
        ),
      };
    },
  });
});
after(async () => {
  await client?.stop();
});

const d = () => client.driver;

// The client's own process is the one given this client's data folder; its web processes are
// the WebKitWebProcess children of it.
function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, "utf8");
  } catch {
    return ""; // gone meanwhile, or not ours to read
  }
}
const parentOf = (pid) => Number(readProc(pid, "stat").replace(/^.*\) /s, "").split(" ")[1]);
function webProcesses() {
  const pids = fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p));
  const clients = new Set(pids.filter((p) => readProc(p, "environ").split("\0").includes(`GW_CLIENT_DATA_DIR=${path.join(client.root, "data")}`) && readProc(p, "comm").trim() === "palvenor").map(Number));
  return pids.filter((p) => readProc(p, "comm").trim().startsWith("WebKitWebProces") && clients.has(parentOf(p))).map(Number);
}

// Whether the open chat's row is drawn with the highlight under it.
const openRowHighlighted = () =>
  d().executeScript(`
    const row = document.querySelector(".cx-side-projects [data-rail-item][data-open]");
    const mark = document.querySelector(".cx-side-projects .cx-side-highlight");
    if (!row || !mark) return false;
    const a = row.getBoundingClientRect(), b = mark.getBoundingClientRect();
    return Math.abs(a.top - b.top) < 2 && Math.abs(a.height - b.height) < 2;`);

test("the chat is open in a long sidebar", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, JSON.stringify(connected.error));
  await client.openView({ kind: "chat", hostId: "local", sessionId: openId });
  await client.waitForText("Hello 107", 60_000);
  await client.seen("the open chat's row highlighted", openRowHighlighted, 20_000);
  const drawn = await d().executeScript(`return document.querySelectorAll(".cx-side-projects [data-rail-item^='chat:']").length`);
  assert.equal(drawn < chats, true, `the sidebar draws part of its ${chats} chats (${drawn})`);
});

// WebKitWebDriver ends its session when the page's process is lost ("session deleted because of
// page crash or hang"), so the page that comes back is seen through what it asks of this
// machine's gw: the open chat attached again in full.
const fullAttaches = () => client.gwReceived("session.attach").filter((p) => p.session_id === openId && p.level === "full").length;

test("after its web process is lost the client reloads the page, which comes back on the same chat", async () => {
  const lost = webProcesses();
  assert.equal(lost.length >= 1, true, "the client's web process is found");
  const attachedBefore = fullAttaches();
  assert.equal(attachedBefore >= 1, true, "the open chat was attached in full");
  const reloading = client.log.waitFor(/the page's web process ended; reloading/, 30_000);
  for (const pid of lost) process.kill(pid, "SIGKILL");
  await reloading;
  await client.log.waitFor(/page reloaded; released its subscriptions/, 30_000);
  const deadline = Date.now() + 60_000;
  while (fullAttaches() === attachedBefore && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  assert.equal(fullAttaches() > attachedBefore, true, "the reloaded page attached the open chat again");
  const now = webProcesses();
  assert.equal(now.length >= 1 && now.every((pid) => !lost.includes(pid)), true, `a new web process serves the page: ${now} (lost ${lost})`);
  assert.equal(client.log.lines.some((l) => l.includes("showing the error page")), false, "one loss does not end on the error page");
});
