// A chat's rows in the real window stay in the order they happened and survive a reload: a
// failed turn's "Turn failed" stands below its own prompt and the agent's answer, and after the
// page is loaded again the failed turn, the answered approval and the time the work took are
// all still shown, as they were. A stopped turn's "Worked for" tells the time it ran, under its
// own work, also from a gateway that announces each turn before its prompt (there the next
// turn's marker used to stand under the stopped turn's work, reading 0s).
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { startClient, By, until } from "../harness.mjs";

let client;
let sessionId;
before(async () => {
  client = await startClient("turn-rows");
});
after(async () => {
  await client?.stop();
});

const d = () => client.driver;

// The transcript's rows as drawn, top to bottom: each row's kind and text.
const drawnRows = () =>
  d().executeScript(`
    return [...document.querySelectorAll(".cx-chat-list .cx-row")]
      .map((r) => ({ at: r.getBoundingClientRect().top, kind: r.dataset.rowKind, text: r.innerText.trim().replace(/\\s+/g, " ") }))
      .sort((a, b) => a.at - b.at)
      .map(({ kind, text }) => ({ kind, text }));`);

const indexOf = (rows, text) => rows.findIndex((r) => r.text.includes(text));

async function send(text) {
  const box = await client.seen("the composer", until.elementLocated(By.css("textarea[aria-label='Message']")), 30_000);
  await d().wait(until.elementIsEnabled(box), 60_000);
  await box.sendKeys(text);
  await box.sendKeys("\uE007");
}

// The chat's copy in the page's database, as its entries' kinds and states (null when absent).
const storedEntries = `
  const [key] = arguments; const done = arguments[arguments.length - 1];
  const open = indexedDB.open("vgw-cache");
  open.onerror = () => done(null);
  open.onsuccess = () => {
    const db = open.result;
    try {
      const get = db.transaction("transcripts", "readonly").objectStore("transcripts").get(key);
      get.onsuccess = () => { db.close(); done(get.result ? get.result.timeline.entries.map((e) => e.kind + ":" + (e.status ?? e.resolution ?? "")) : null); };
      get.onerror = () => { db.close(); done(null); };
    } catch { db.close(); done(null); }
  };`;

test("a failed turn's failure stands below its prompt and the answer", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, JSON.stringify(connected.error));
  const made = await client.invoke("gw_request", {
    hostId: "local",
    method: "session.create",
    params: { workspace_path: "~", agent_id: "echo", approval_mode: "ask", title: "Rows kept" },
  });
  assert.equal(made.ok, true, JSON.stringify(made.error));
  sessionId = made.value.session.id;
  await client.openView({ kind: "chat", hostId: "local", sessionId });
  await client.waitForText("No messages yet", 60_000);

  await send("fail: on purpose");
  await client.waitForText("Turn failed", 60_000);
  const rows = await drawnRows();
  const prompt = indexOf(rows, "fail: on purpose");
  const answer = indexOf(rows, "Failing as asked.");
  const failure = indexOf(rows, "Turn failed");
  assert.ok(prompt >= 0 && answer >= 0 && failure >= 0, JSON.stringify(rows));
  assert.ok(prompt < answer && answer < failure, `rows out of order: ${JSON.stringify(rows)}`);
});

test("a reload shows the failed turn, the answered approval and the work's time again", async () => {
  // A command that takes a while: its run of work shows how long it took.
  await send("run: sleep 1.5; echo palv-kept");
  await client.waitForText("Wants to run a command", 60_000);
  await client.click("Allow once");
  await client.waitForText("The command succeeded.", 60_000);
  await client.seen("the turn over", async () => (await d().findElements(By.css(".cx-row-working"))).length === 0, 30_000);
  const before = await drawnRows();
  assert.ok(before.some((r) => r.kind === "worked" || r.kind === "elapsed"), `no row of the work's time: ${JSON.stringify(before)}`);
  assert.ok(before.some((r) => r.text.includes("Allowed once")), `no answered approval: ${JSON.stringify(before)}`);
  await client.screenshot("before-reload");

  // The page keeps its copy once the chat is idle; the reload comes after it is written.
  await d().manage().setTimeouts({ script: 20_000 });
  await client.seen(
    "the chat's copy kept with its failed turn and its answered approval",
    async () => {
      const entries = (await d().executeAsyncScript(storedEntries, `local ${sessionId}`)) ?? [];
      return entries.includes("turn:failed") && entries.some((e) => e.startsWith("approval:") && e !== "approval:");
    },
    30_000,
  );
  await client.reload();
  await client.waitForText("The command succeeded.", 60_000);
  await client.seen(
    "the same rows after the reload",
    async () => JSON.stringify(await drawnRows()) === JSON.stringify(before),
    30_000,
  ).catch(async (e) => {
    throw new Error(`${e.message}\nbefore: ${JSON.stringify(before)}\nafter: ${JSON.stringify(await drawnRows())}`);
  });
  await client.screenshot("after-reload");
});

test("the kept rows at 1280 and 500 px in both themes", async () => {
  for (const theme of ["light", "dark"]) {
    await d().executeScript(
      `const s = JSON.parse(localStorage.getItem("gw.settings") || "{}"); s.appearance = arguments[0]; localStorage.setItem("gw.settings", JSON.stringify(s));`,
      theme,
    );
    await client.reload();
    await client.waitForText("Turn failed", 60_000);
    for (const width of [1280, 500]) {
      await client.setWindowWidth(width);
      await client.waitForText("The command succeeded.", 30_000);
      await client.screenshot(`rows-${width}-${theme}`);
    }
    await client.setWindowWidth(1280);
  }
});

test("a turn stopped after 7.9 s, announced before its prompt, worked for 8s under its own work", async () => {
  const made = await client.invoke("gw_request", {
    hostId: "local",
    method: "session.create",
    params: { workspace_path: "~", agent_id: "echo", approval_mode: "auto", title: "Stopped turns" },
  });
  assert.equal(made.ok, true, JSON.stringify(made.error));
  const chatId = made.value.session.id;
  await client.openView({ kind: "chat", hostId: "local", sessionId: chatId });
  await client.waitForText("No messages yet", 60_000);

  // Each turn as such a gateway sends it: the turn, then its prompt, its work, its end.
  const at = Date.now() - 60_000;
  const item = (id, turn, ms, body) => ({ at_ms: at + ms, payload: { type: "item_completed", item_id: id, turn_id: turn, item: body } });
  const events = [
    { at_ms: at, payload: { type: "turn_started", turn_id: "t1" } },
    item("u1", "t1", 0, { type: "user_message", content: [{ type: "text", text: "run: sleep 30" }] }),
    item("c1", "t1", 100, { type: "command_exec", command: "sleep 30", cwd: "/", output: "" }),
    { at_ms: at + 7900, payload: { type: "notice", level: "info", message: "Interrupted." } },
    { at_ms: at + 7900, payload: { type: "turn_completed", turn_id: "t1", interrupted: true } },
    { at_ms: at + 20_000, payload: { type: "turn_started", turn_id: "t2" } },
    item("u2", "t2", 20_000, { type: "user_message", content: [{ type: "text", text: "and now hello" }] }),
    item("a2", "t2", 20_200, { type: "agent_message", content: [{ type: "text", text: "Hello back." }] }),
    { at_ms: at + 20_300, payload: { type: "turn_completed", turn_id: "t2" } },
  ];
  await client.gwControl(events.map((event) => ({ op: "event", session_id: chatId, event })));
  await client.waitForText("Hello back.", 30_000);
  const want = ["user: run: sleep 30", "activity", "worked: Worked for 8s", "user: and now hello", "agent: Hello back."];
  await client.seen("the stopped turn's time under its work", async () => {
    const rows = (await drawnRows()).map((r) => (r.kind === "activity" ? "activity" : `${r.kind}: ${r.text}`));
    return JSON.stringify(rows) === JSON.stringify(want);
  }, 20_000).catch(async (e) => {
    throw new Error(`${e.message.split("\n")[0]}\nwanted: ${JSON.stringify(want)}\ndrawn: ${JSON.stringify(await drawnRows())}`);
  });
  await client.screenshot("stopped-announced-first");
});

test("Stop after a few seconds: the stopped turn worked for as long as it ran", async () => {
  await send("run: sleep 30");
  // The running work's own clock says when it has run two seconds.
  await client.seen("the command running for two seconds", async () => (await drawnRows()).some((r) => r.kind === "elapsed" && /\b([2-9]|\d\d+) seconds/.test(r.text)), 30_000);
  await client.click("Stop");
  const row = await client.seen("the stopped turn's worked row", async () => {
    const last = (await drawnRows()).at(-1);
    return last?.kind === "worked" ? last.text : null;
  }, 30_000).catch(async (e) => {
    throw new Error(`${e.message.split("\n")[0]}\ndrawn: ${JSON.stringify(await drawnRows())}`);
  });
  const seconds = Number(/Worked for (\d+)s/.exec(row)?.[1]);
  assert.ok(seconds >= 2, `the stopped turn ran two seconds and more, and reads ${JSON.stringify(row)}`);
});
