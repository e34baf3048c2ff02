// Starts of the client as a person starts it: the program spawned straight (no WebDriver, no
// automation switch), on a data folder and a sandboxed "This machine" of its own, its page's
// timing read from the framework's log (PALV_LOG_PAGE_TIMING: framework/gtk/page_timing.hpp).
// A first run starts on a fresh folder; a returning start on one a first run has left, marked
// onboarded in the page's storage, whose gw serves `chats` chats.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startedAtMs } from "./process_clock.mjs";

// The window harness reads the build's paths when it loads: after the bench has set them.
const harness = () => import("../tests/window-e2e/harness.mjs");

/** What a returning start waits for: the sidebar with its chats and the composer (the same as
 * the Chromium start bench's "ready", frontend/browser/bench/pageStart.bench.ts). */
export const readySelectors = [".cx-sidebar button", ".cx-side-row", "textarea, [contenteditable='true']"];

// A line of the framework's log: "2026-12-17T01:53:21.123456Z  INFO …", in ms since the epoch.
export function logTimeMs(line) {
  const m = line.match(/(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.(\d+)Z/);
  return m ? Date.parse(`${m[1]}Z`) + Number(`0.${m[2]}`) * 1000 : NaN;
}

/** A folder for user starts: the client's data and this machine's sandbox; with `chats`, the
 * gw's scenario gives that many chats of a few messages each. */
export async function makeUserRoot(chats = 0) {
  const { makeSandbox, sandboxGwDataDir } = await harness();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "palv-user-start-"));
  fs.mkdirSync(path.join(root, "data"), { recursive: true });
  makeSandbox(root);
  if (chats > 0) {
    const home = path.join(root, "wsl", "default", "home");
    const at = Date.now() - chats * 60_000;
    const said = (c, j) => ({
      at_ms: at + c * 60_000 + j * 1000,
      payload: { type: "item_completed", item_id: `i${j}`, turn_id: "t1", item: { type: j % 2 ? "agent_message" : "user_message", content: [{ type: "text", text: `Line ${j} of chat ${c}` }] } },
    });
    const sessions = Object.fromEntries(Array.from({ length: chats }, (_, c) => [`c${c}`, {
      meta: { workspace_path: home, agent_id: "echo", title: `Chat ${c}`, approval_mode: "auto", created_at_ms: at + c * 60_000 },
      events: Array.from({ length: 6 }, (_, j) => said(c, j)),
    }]));
    fs.writeFileSync(path.join(sandboxGwDataDir(root), "scenario.json"), JSON.stringify({ sessions }));
  }
  return root;
}

/** Starts the client (the program `client`) on `root` and waits for its page's timing; ms from the process's start to
 * its window's first draw, the page's navigation start, load event, first contentful paint and
 * (with `ready` selectors) ready, and the page's performance marks (ms from its navigation start;
 * null when it made none); `onLines` is given its log lines. The client and what it
 * started are ended after. */
export async function userStart(root, { client, standinBin, ready = [], limitMs = 90_000, settleMs = 0, onLines = null } = {}) {
  const child = spawn(client, [], {
    env: {
      ...Object.fromEntries(Object.entries(process.env).filter(([k]) => !["PALVENOR_SITE_ORIGIN", "PALVENOR_RELAY_URL", "WEBKIT_INSPECTOR_SERVER"].includes(k))),
      PATH: `${standinBin}:${process.env.PATH}`,
      GW_CLIENT_DATA_DIR: path.join(root, "data"),
      WSL_STANDIN_ROOT: path.join(root, "wsl"),
      NO_COLOR: "1",
      PALVENOR_LOG: "info",
      PALV_MOCK_CAPTURE_DEVICES: "1",
      PALV_LOG_PAGE_TIMING: JSON.stringify(ready),
    },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  const launched = startedAtMs(child.pid);
  const lines = [];
  let partial = "";
  let report;
  const reported = new Promise((resolve, reject) => {
    report = { resolve, reject };
    child.on("exit", (code) => reject(new Error(`the client ended (${code}) before its page reported:\n${lines.join("\n")}`)));
  });
  const feed = (chunk) => {
    const parts = (partial + chunk.toString("utf8")).split("\n");
    partial = parts.pop();
    for (const line of parts) {
      lines.push(line);
      if (/window main page timing \{/.test(line)) report.resolve(line);
    }
  };
  child.stdout.on("data", feed);
  child.stderr.on("data", feed);
  let timer;
  try {
    const line = await Promise.race([reported, new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`no page timing within ${limitMs} ms:\n${lines.join("\n")}`)), limitMs)))]);
    const page = JSON.parse(line.slice(line.indexOf("{")));
    const drawn = lines.find((l) => /\bwindow drawn window=main\b/.test(l));
    if (settleMs > 0) await new Promise((resolve) => setTimeout(resolve, settleMs));
    onLines?.(lines);
    const at = (ms) => (ms === undefined ? NaN : page.origin + ms - launched);
    return {
      window: drawn ? logTimeMs(drawn) - launched : NaN,
      navigation: page.origin - launched,
      load: at(page.load),
      screen: at(page.fcp),
      ready: at(page.ready),
      readyFromNavigation: page.ready ?? NaN,
      marks: page.marks ?? null,
    };
  } finally {
    clearTimeout(timer);
    child.removeAllListeners("exit");
    const ended = new Promise((resolve) => (child.exitCode !== null || child.signalCode !== null ? resolve() : child.once("exit", resolve)));
    try { process.kill(-child.pid, "SIGTERM"); } catch { /* gone */ }
    const hard = setTimeout(() => { try { process.kill(-child.pid, "SIGKILL"); } catch { /* gone */ } }, 10_000);
    await ended;
    clearTimeout(hard);
    await (await harness()).endProcessesUnder(root);
  }
}

/** Marks the page's storage on `root` onboarded, as the set-up wizard's end does: WebKit keeps
 * an origin's local storage in an SQLite file of UTF-16 values, written by a start before. */
export function markOnboarded(root) {
  const dir = path.join(root, "data");
  const found = [];
  const walk = (d) => { for (const e of fs.readdirSync(d, { withFileTypes: true })) { const p = path.join(d, e.name); if (e.isDirectory()) walk(p); else if (/^palvenor_.*\.localstorage$/.test(e.name)) found.push(p); } };
  walk(dir);
  if (found.length !== 1) throw new Error(`expected one local storage file under ${dir}, found ${found.length}`);
  const utf16 = (s) => Buffer.from(s, "utf16le").toString("hex");
  execFileSync("sqlite3", [found[0], `INSERT INTO ItemTable (key, value) VALUES ('gw.onboarded', X'${utf16("true")}');`]);
}
