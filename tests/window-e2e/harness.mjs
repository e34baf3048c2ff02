// Drives the real client window over WebDriver: WebKitWebDriver launches the program with its
// automation switch, and selenium-webdriver talks to the embedded page. Each client runs on a
// fresh data folder and a sandboxed "This machine" (the project's wsl.exe and stand-in gw),
// both removed when the client stops.
//
// Paths come from the environment that ctest gives (see CMakeLists.txt):
//   PALV_CLIENT        the palvenor program
//   PALV_SHIPPED_GW    the gw shipped beside it (installed into the sandbox)
//   PALV_STANDIN_BIN   the folder holding the stand-in wsl.exe and gw
//   PALV_NODE_MODULES  frontend/node_modules (selenium-webdriver)
//   PALV_ARTIFACTS     where screenshots and logs are kept
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the window tests through ctest`);
  return value;
};

const require = createRequire(path.join(env("PALV_NODE_MODULES"), "noop.js"));
const webdriver = require("selenium-webdriver");
export const { By, Key, until } = webdriver;

// The name the client gives its automation session (framework/run.hpp).
export const browserName = "Palvenor";
export const automationSwitch = "--automation";

const sessionLimitMs = 30_000;

export function artifactsDir() {
  const dir = env("PALV_ARTIFACTS");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Resolves with `promise`, or rejects with `what` once `ms` have passed.
export function within(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// The output of the driver and of the client it launched, line by line, kept in a file too.
class ProcessLog {
  constructor(file) {
    this.file = file;
    this.lines = [];
    this.waiters = [];
    this.partial = "";
    this.closed = false;
  }
  feed(chunk) {
    fs.appendFileSync(this.file, chunk);
    const parts = (this.partial + chunk.toString("utf8")).split("\n");
    this.partial = parts.pop();
    for (const line of parts) {
      this.lines.push(line);
      this.waiters = this.waiters.filter((w) => !w.test(line));
    }
  }
  end() {
    this.closed = true;
    for (const w of this.waiters) w.fail();
    this.waiters = [];
  }
  // Waits for a line matching `pattern` (already seen lines count).
  waitFor(pattern, ms) {
    const found = this.lines.find((l) => pattern.test(l));
    if (found !== undefined) return Promise.resolve(found);
    return within(
      new Promise((resolve, reject) => {
        if (this.closed) return reject(new Error(`the client ended before logging ${pattern}`));
        this.waiters.push({
          test: (line) => (pattern.test(line) ? (resolve(line), true) : false),
          fail: () => reject(new Error(`the client ended before logging ${pattern}`)),
        });
      }),
      ms,
      `waiting for ${pattern} in ${this.file}`,
    );
  }
}

// Makes the sandbox "This machine" runs in: a distro folder with its own HOME, and the shipped
// gw already installed where provisioning looks, so that connecting starts it without a
// release download.
export function sandboxGwDataDir(root) {
  return path.join(root, "wsl", "default", "home", ".local", "share", "vantrel-gateway");
}

export function makeSandbox(root) {
  const distro = path.join(root, "wsl", "default");
  for (const sub of ["home", "tmp", "bin"]) fs.mkdirSync(path.join(distro, sub), { recursive: true });
  const gwBin = path.join(sandboxGwDataDir(root), "bin");
  fs.mkdirSync(gwBin, { recursive: true });
  fs.copyFileSync(env("PALV_SHIPPED_GW"), path.join(gwBin, "gw"));
  fs.chmodSync(path.join(gwBin, "gw"), 0o755);
  return path.join(root, "wsl");
}

// A started client and the helpers scenarios use. `name` names its artifacts.
export class Client {
  constructor(name, root, driverProcess, log) {
    this.name = name;
    this.root = root;
    this.driverProcess = driverProcess;
    this.log = log;
    this.driver = null;
  }

  // Runs `cmd` through the page's own command layer (the bridge the framework injects), as a
  // screen would. Resolves {ok: true, value} or {ok: false, error}.
  async invoke(cmd, args = {}, ms = 30_000) {
    const script = `
      const done = arguments[arguments.length - 1];
      const internals = window.__PALVENOR_INTERNALS__;
      if (!internals) { done({ ok: false, error: "the page has no bridge" }); return; }
      internals.invoke(arguments[0], arguments[1]).then(
        (value) => done({ ok: true, value }),
        (error) => done({ ok: false, error }));`;
    await this.driver.manage().setTimeouts({ script: ms });
    return this.driver.executeAsyncScript(script, cmd, args);
  }

  // The text the page shows (rendered text only, as a user reads it).
  async shownText() {
    return this.driver.executeScript("return document.body ? document.body.innerText : ''");
  }

  // Waits until the shown text contains `text`; returns the whole shown text.
  async waitForText(text, ms = 20_000) {
    let last = "";
    try {
      await this.driver.wait(async () => {
        last = await this.shownText();
        return last.includes(text);
      }, ms);
    } catch {
      throw new Error(`"${text}" was not shown within ${ms} ms; the page shows:\n${last}`);
    }
    return last;
  }

  // Waits for the page's root element to hold rendered content.
  async waitForRoot(ms = 20_000) {
    await this.driver.wait(until.elementLocated(By.css("#root > *")), ms);
  }

  // Clicks the element `locate()` finds once it takes clicks: WebDriver refuses a click while the
  // element is not yet interactable (a screen change in flight, a row still being laid out).
  async clickOnceItTakes(what, locate, ms = 10_000) {
    await this.seen(what, async () => {
      try {
        await (await locate()).click();
        return true;
      } catch (e) {
        if (e?.name === "ElementNotInteractableError" || e?.name === "ElementClickInterceptedError") return false;
        throw e;
      }
    }, ms);
  }

  // Clicks the button whose text is `label`.
  async click(label, ms = 10_000) {
    const button = await this.driver.wait(
      until.elementLocated(By.xpath(`//button[normalize-space(.)=${xpathText(label)}]`)),
      ms,
    );
    await button.click();
  }

  // Loads the page again once `script` (run in the page with `args`) has prepared its storage.
  // The old document stays "complete" until the new one replaces it, so it is marked and the wait
  // is for a document without the mark: else the next step could find the old page's elements.
  async reload(script = "", args = [], ms = 20_000) {
    await this.driver.executeScript(`${script}\n;window.__replacedByReload = true; location.reload();`, ...args);
    await this.driver.wait(async () => {
      try {
        return await this.driver.executeScript("return !window.__replacedByReload && document.readyState === 'complete'");
      } catch {
        return false; // the documents are being swapped
      }
    }, ms);
    await this.waitForRoot(ms);
  }

  // Opens `view` (for instance {kind: "chat", hostId, sessionId}) the way a reload of a window
  // that showed it does: the page's view history names it.
  async openView(view, ms = 20_000) {
    await this.reload(`sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [arguments[0]], index: 0 }));`, [view], ms);
  }

  // Waits until `cond` (a function or a selenium condition) gives a truthy value and returns it;
  // on a timeout the error says what was awaited and what the page showed, and a screenshot of
  // the moment is kept. A node the page redrew while `cond` looked at it (WebDriver's stale
  // element, which even a lookup of elements can meet midway) only means "not yet": `cond` is
  // asked again, and looks its elements up afresh.
  async seen(what, cond, ms = 20_000) {
    const ask = typeof cond === "function" ? cond : (driver) => cond.fn(driver);
    const fresh = async (driver) => {
      try {
        return await ask(driver);
      } catch (e) {
        if (e?.name === "StaleElementReferenceError") return false;
        throw e;
      }
    };
    try {
      return await this.driver.wait(fresh, ms);
    } catch (e) {
      await this.screenshot(`failed-${what.replace(/\W+/g, "-").slice(0, 60)}`).catch(() => {});
      throw new Error(`${what}: not within ${ms} ms (${e.message}); the page shows:\n${await this.shownText().catch(() => "?")}`);
    }
  }

  // The rendered text of an element, as the page lays it out (WebDriver's own element text comes
  // back empty for parts of the page, such as the header's title).
  async textOf(el) {
    return this.driver.executeScript("return arguments[0].innerText", await el);
  }

  // Starts the page past the first-run set-up, as for a user who finished it before: the page
  // keeps that in its storage under "gw.onboarded" (frontend/src/storage/keys.ts) and reads
  // it when it starts, so the flag is set and the page loaded again. True when it reloaded.
  async passFirstRun(ms = 20_000) {
    const onboarded = await this.driver.executeScript(`return localStorage.getItem("gw.onboarded") === "true"`);
    if (onboarded) return false;
    await this.reload(`localStorage.setItem("gw.onboarded", "true");`, [], ms);
    return true;
  }

  // Sends operations to the control socket of this machine's gw (testkit/gw/README.md: one
  // JSON object per line, one reply each), in order; resolves the replies, rejects on the first
  // refused one. The gw must be running (after host_connect).
  async gwControl(ops, ms = 30_000) {
    const socket = net.createConnection(path.join(sandboxGwDataDir(this.root), "control.sock"));
    const replies = [];
    const done = new Promise((resolve, reject) => {
      let partial = "";
      socket.on("error", reject);
      socket.on("close", () => reject(new Error(`the gw's control socket closed after ${replies.length} of ${ops.length} replies`)));
      socket.on("data", (chunk) => {
        const lines = (partial + chunk.toString("utf8")).split("\n");
        partial = lines.pop();
        for (const line of lines) {
          const reply = JSON.parse(line);
          if (!reply.ok) return reject(new Error(`control op ${JSON.stringify(ops[replies.length]).slice(0, 200)}: ${reply.error}`));
          replies.push(reply);
          if (replies.length === ops.length) return resolve(replies);
        }
      });
    });
    socket.write(ops.map((op) => `${JSON.stringify(op)}\n`).join(""));
    try {
      return await within(done, ms, "the gw's control socket");
    } finally {
      socket.destroy();
    }
  }

  // The params of every request for `method` this machine's gw has received so far, in order
  // (from its record of the wire, `received.jsonl` in its data folder).
  gwReceived(method) {
    const file = path.join(sandboxGwDataDir(this.root), "received.jsonl");
    if (!fs.existsSync(file)) return [];
    const out = [];
    for (const entry of fs.readFileSync(file, "utf8").split("\n")) {
      if (!entry) continue;
      let request;
      try {
        request = JSON.parse(JSON.parse(entry).line);
      } catch {
        continue; // a line the gw got that was not JSON (a scenario may send such)
      }
      if (request?.method === method) out.push(request.params);
    }
    return out;
  }

  // What is wrong with an overlay's box `el` as a user meets it, as a list of sentences (empty
  // when nothing): a point of its box that a click would not reach (something else is drawn
  // there: the overlay is painted under part of the page), or content drawn outside the box's
  // sides (cut off or spilling over the page). Widths are the laid-out ones.
  async boxProblems(el) {
    return this.driver.executeScript(
      `const box = arguments[0];
       const r = box.getBoundingClientRect();
       const out = [];
       const name = (e) => e.tagName.toLowerCase() + (e.getAttribute("aria-label") ? "[" + e.getAttribute("aria-label") + "]" : "") +
         " " + JSON.stringify((e.innerText || e.value || "").slice(0, 40));
       const steps = 6;
       // Inside the rounded corners: the box's own shape.
       const inset = Math.max(2, parseFloat(getComputedStyle(box).borderTopLeftRadius) || 0);
       for (let i = 0; i <= steps; i += 1) {
         for (let j = 0; j <= steps; j += 1) {
           const x = r.left + inset + ((r.width - 2 * inset) * i) / steps;
           const y = r.top + inset + ((r.height - 2 * inset) * j) / steps;
           if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) { out.push("the box reaches outside the window at " + Math.round(x) + "," + Math.round(y)); continue; }
           const hit = document.elementFromPoint(x, y);
           if (!hit || !box.contains(hit)) out.push("at " + Math.round(x) + "," + Math.round(y) + " a click reaches " + (hit ? name(hit) : "nothing"));
         }
       }
       for (const e of box.querySelectorAll("*")) {
         const c = e.getBoundingClientRect();
         if (c.width === 0 || c.height === 0 || getComputedStyle(e).visibility === "hidden") continue;
         // Content inside a part of the box that clips (a scrolling list, a cut-off line) is
         // judged by that part, which is itself checked.
         let clipped = false;
         for (let up = e.parentElement; up && up !== box; up = up.parentElement) {
           const o = getComputedStyle(up);
           if (o.overflowX !== "visible" || o.overflowY !== "visible") { clipped = true; break; }
         }
         if (clipped) continue;
         if (c.left < r.left - 0.5 || c.right > r.right + 0.5) out.push(name(e) + " is drawn outside the box's sides (" + Math.round(c.left) + ".." + Math.round(c.right) + " of " + Math.round(r.left) + ".." + Math.round(r.right) + ")");
       }
       if (box.scrollWidth > box.clientWidth + 1) out.push("the box scrolls sideways (" + box.scrollWidth + " of " + box.clientWidth + " px)");
       return [...new Set(out)];`,
      await el,
    );
  }

  // Whether the focused element lies inside `el`.
  async focusWithin(el) {
    return this.driver.executeScript("return arguments[0].contains(document.activeElement)", await el);
  }

  // Sets the window's size (the page's layout width) and waits until the page sees it.
  async setWindowWidth(width, height = 900) {
    await this.driver.manage().window().setRect({ width, height });
    await this.driver.wait(async () => Math.abs((await this.driver.executeScript("return innerWidth")) - width) <= 40, 10_000);
  }

  // Saves a PNG of the window under the artifacts folder; returns its path.
  async screenshot(label) {
    const file = path.join(artifactsDir(), `${this.name}-${label}.png`);
    fs.writeFileSync(file, Buffer.from(await this.takeScreenshot(), "base64"));
    return file;
  }

  // WebDriver's screenshot, as base64 PNG. Without GL compositing WebKit takes it only after the
  // page's next paint, which a page that is not changing never makes (the driver's call then
  // never came back): until the screenshot is in, a transparent 1-px mark in the page's corner
  // is moved, which makes the page paint and shows no pixel; it is removed after.
  async takeScreenshot(ms = 30_000) {
    let taken = false;
    const shot = within(this.driver.takeScreenshot(), ms, "taking a screenshot").finally(() => (taken = true));
    const deadline = Date.now() + ms;
    const nudge = async () => {
      while (!taken && Date.now() < deadline) {
        await this.driver.executeScript(paintNudge).catch(() => {});
        await delay(100);
      }
      await this.driver.executeScript("document.getElementById('palv-paint-nudge')?.remove()").catch(() => {});
    };
    const [png] = await Promise.all([shot, nudge()]);
    return png;
  }

  async stop() {
    if (this.driver) {
      await within(this.driver.quit(), 15_000, "ending the session").catch(() => {});
      this.driver = null;
    }
    await stopProcess(this.driverProcess);
    // The gw the sandbox started as a service outlives the client: it is ended first, so that no
    // file it saves lands in the folder being removed (a save during the removal failed it).
    await endProcessesUnder(this.root);
    fs.rmSync(this.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

// Ends every process started from a program under `root` (the sandbox's gw and its children),
// and waits until they are gone.
export async function endProcessesUnder(root) {
  const prefix = root + path.sep;
  const started = () =>
    fs.readdirSync("/proc").filter((pid) => {
      if (!/^\d+$/.test(pid)) return false;
      try {
        return fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").some((arg) => arg.startsWith(prefix));
      } catch {
        return false; // gone meanwhile
      }
    });
  for (const pid of started()) {
    try {
      process.kill(Number(pid), "SIGKILL");
    } catch {
      /* already gone */
    }
  }
  const deadline = Date.now() + 5_000;
  while (started().length > 0 && Date.now() < deadline) await delay(20);
}

// Moves (or makes) the screenshot's paint mark: see Client.takeScreenshot.
const paintNudge = `
  let mark = document.getElementById("palv-paint-nudge");
  if (!mark) {
    mark = document.createElement("div");
    mark.id = "palv-paint-nudge";
    mark.setAttribute("aria-hidden", "true");
    mark.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;background:transparent;pointer-events:none;z-index:2147483647";
    document.documentElement.appendChild(mark);
  }
  mark.style.top = mark.style.top === "0px" ? "1px" : "0px";`;

function xpathText(text) {
  return text.includes('"') ? `'${text}'` : `"${text}"`;
}

async function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once("exit", resolve));
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {
    return;
  }
  try {
    await within(ended, 10_000, "the driver ending");
  } catch {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      /* already gone */
    }
    await ended;
  }
}

async function waitForDriver(port, child, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended with ${child.exitCode}`);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/status`);
      if (res.ok) return;
    } catch {
      /* not listening yet */
    }
    await delay(50);
  }
  throw new Error(`WebKitWebDriver did not listen on ${port} within ${ms} ms`);
}

// Launches WebKitWebDriver and, through it, the client. `args` are the client's arguments
// (the automation switch by default); `session: false` starts the driver only and returns
// the client together with the pending session request (see refusal scenarios).
// `gwScenario(home)` makes the scenario this machine's gw starts with (testkit/gw/README.md),
// given the home folder it serves.
export async function launch(name, { args = [automationSwitch], extraEnv = {}, gwScenario = null } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "palv-window-"));
  const dataDir = path.join(root, "data");
  fs.mkdirSync(dataDir, { recursive: true });
  const wslRoot = makeSandbox(root);
  if (gwScenario) {
    const home = path.join(root, "wsl", "default", "home");
    fs.writeFileSync(path.join(sandboxGwDataDir(root), "scenario.json"), JSON.stringify(gwScenario(home)));
  }
  const port = await freePort();
  const logFile = path.join(artifactsDir(), `${name}.log`);
  fs.writeFileSync(logFile, "");
  const log = new ProcessLog(logFile);

  const childEnv = {
    ...process.env,
    PATH: `${env("PALV_STANDIN_BIN")}:${process.env.PATH}`,
    GW_CLIENT_DATA_DIR: dataDir,
    WSL_STANDIN_ROOT: wslRoot,
    NO_COLOR: "1",
    PALVENOR_LOG: "info",
    // WebKit's stand-in microphone and camera: Xvfb has no capture devices.
    PALV_MOCK_CAPTURE_DEVICES: "1",
    ...extraEnv,
  };
  for (const unset of ["PALVENOR_SITE_ORIGIN", "PALVENOR_RELAY_URL", "WEBKIT_INSPECTOR_SERVER"]) {
    if (!(unset in extraEnv)) delete childEnv[unset];
  }
  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env: childEnv,
    stdio: ["ignore", "pipe", "pipe"],
    detached: true, // its own process group, so that stop() ends the client with it
  });
  driverProcess.stdout.on("data", (c) => log.feed(c));
  driverProcess.stderr.on("data", (c) => log.feed(c));
  driverProcess.on("exit", () => log.end());

  const client = new Client(name, root, driverProcess, log);
  try {
    await waitForDriver(port, driverProcess, 10_000);
  } catch (e) {
    await client.stop();
    throw e;
  }
  const capabilities = {
    browserName,
    "webkitgtk:browserOptions": { binary: env("PALV_CLIENT"), args },
  };
  const session = new webdriver.Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities(capabilities)
    .build();
  // A rejected session must not surface as an unhandled rejection.
  const settled = session.then(
    (driver) => ({ driver }),
    (error) => ({ error }),
  );
  return { client, session: settled };
}

// Starts a driven client and waits for its session. Every scenario file starts one.
export async function startClient(name, options = {}) {
  const { client, session } = await launch(name, options);
  let outcome;
  try {
    outcome = await within(session, sessionLimitMs, "starting the WebDriver session");
  } catch (e) {
    await client.stop();
    throw new Error(`${e.message}\n--- client log ---\n${client.log.lines.join("\n")}`);
  }
  if (outcome.error) {
    await client.stop();
    throw outcome.error;
  }
  client.driver = outcome.driver;
  return client;
}
