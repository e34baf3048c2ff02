// The page's overlays in the real window, over a table: the shortcuts dialog, the diff dialog
// opened from the chat details panel, the search palette, the archive prompt, the server
// dialog, the Slack dialog, and a waiting approval card while a toast shows. For each, at 1280
// and at 500 px in the light and the dark theme: every point of its box takes a click (nothing of
// the page is drawn over it), its content lies inside its box, the focus moves in when it opens
// and back to what opened it when it closes. Each one is kept as a screenshot.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startClient, By, Key, until } from "../harness.mjs";

const changesId = "overlay-changes";
const approvalId = "overlay-approval";
const worktreeId = "overlay-worktree";
const at = Date.UTC(2026, 11, 16, 9, 0, 0);

const said = (id, who, text, offset) => ({
  at_ms: at + offset,
  payload: { type: "item_completed", item_id: id, turn_id: "t1", item: { type: who, content: [{ type: "text", text }] } },
});

// A git folder with a changed file (the details panel lists it), a worktree of it with
// uncommitted work (archiving its chat asks first), and a chat whose command waits for approval.
function scenario(home) {
  const proj = path.join(home, "proj");
  fs.mkdirSync(proj, { recursive: true });
  const git = (...args) => execFileSync("git", ["-c", "user.name=t", "-c", "user.email=t@t", ...args], { cwd: proj, stdio: "ignore" });
  git("init", "-q");
  fs.writeFileSync(path.join(proj, "notes.txt"), "buy milk\n");
  git("add", ".");
  git("commit", "-qm", "notes");
  fs.writeFileSync(path.join(proj, "notes.txt"), "buy milk\ncall the plumber\n");
  const worktree = path.join(home, "proj-feature");
  git("worktree", "add", "-q", "-b", "feature", worktree);
  fs.writeFileSync(path.join(worktree, "notes.txt"), "buy milk\nbook the dentist\n");
  return {
    sessions: {
      [changesId]: {
        meta: { workspace_path: proj, agent_id: "echo", title: "Changes in proj", approval_mode: "auto", created_at_ms: at },
        events: [said("u1", "user_message", "Add the plumber to the notes", 0), said("a1", "agent_message", "Added.", 1000)],
      },
      [worktreeId]: {
        meta: { workspace_path: worktree, agent_id: "echo", title: "Work on a branch", approval_mode: "auto", created_at_ms: at },
        events: [said("u3", "user_message", "Book the dentist", 0), said("a3", "agent_message", "Noted on the branch.", 1000)],
      },
      [approvalId]: {
        meta: { workspace_path: home, agent_id: "echo", title: "Waiting for approval", approval_mode: "auto", created_at_ms: at },
        events: [
          { at_ms: at, payload: { type: "turn_started", turn_id: "t1" } },
          said("u2", "user_message", "Clear out the old notes", 0),
          {
            at_ms: at + 2000,
            payload: {
              type: "approval_requested",
              request: { id: "overlay-approval", subject: { type: "command", argv: ["rm", "notes/old.txt"], cwd: home }, reason: "They are in notes.txt now", suggestions: [] },
            },
          },
        ],
      },
    },
  };
}

let client;
before(async () => {
  client = await startClient("overlays", { gwScenario: scenario });
});
after(async () => {
  await client?.stop();
});

const d = () => client.driver;
const byLabel = (tag, label) => By.css(`${tag}[aria-label="${label}"]`);
const seen = (what, cond, ms) => client.seen(what, cond, ms);
const pressCtrl = (key) => d().actions().keyDown(Key.CONTROL).sendKeys(key).keyUp(Key.CONTROL).perform();
const escape = () => d().actions().sendKeys(Key.ESCAPE).perform();
const activeIs = async (el) => d().executeScript("return document.activeElement === arguments[0]", el);
const composer = async () => {
  const box = await seen("the composer", until.elementLocated(byLabel("textarea", "Message")), 30_000);
  await d().wait(until.elementIsEnabled(box), 60_000);
  return box;
};
const chatView = (id) => ({ kind: "chat", hostId: "local", sessionId: id });

// The dialog element (role dialog or alertdialog) whose text holds `text`, once shown.
const dialogWith = (text) =>
  seen(`the dialog with "${text}"`, () =>
    d().executeScript(
      `return [...document.querySelectorAll("[role=dialog],[role=alertdialog]")].find((e) => e.innerText.includes(arguments[0]) && e.getBoundingClientRect().width > 0) ?? null;`,
      text,
    ),
  );

const gone = (what, locator) => seen(`${what} closed`, async () => (await d().findElements(locator)).length === 0, 20_000);

async function setTheme(appearance) {
  await d().executeScript(
    `const s = JSON.parse(localStorage.getItem("gw.settings") || "{}"); s.appearance = arguments[0]; localStorage.setItem("gw.settings", JSON.stringify(s));`,
    appearance,
  );
}

// Each overlay: the view it opens from, the control that opens it (focused first, as a user's
// focus would be), how it opens, its box, and how it closes. `back` is where the focus must be
// after it closed, as a condition (on the opener by default).
// A screen transition runs while the root carries data-screen-motion; the page ignores the
// pointer until it ends.
const screenMoving = () => d().executeScript("return document.documentElement.hasAttribute('data-screen-motion')");
const screenAtRest = () => seen("the screen at rest", async () => !(await screenMoving()), 20_000);

const overlays = [
  {
    name: "shortcuts",
    view: chatView(changesId),
    opener: composer,
    open: () => pressCtrl("/"),
    box: () => dialogWith("Keyboard shortcuts"),
    close: escape,
    check: async (box) => {
      // Descriptions read as lines, not a word per line.
      const lines = await d().executeScript(
        `return [...arguments[0].querySelectorAll("td:first-child")].map((td) => {
           const range = document.createRange();
           range.selectNodeContents(td);
           return [td.innerText, new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size];
         });`,
        box,
      );
      const squeezed = lines.filter(([, n]) => n > 3);
      assert.deepEqual(squeezed, [], "descriptions wrapped into a narrow column");
    },
  },
  {
    name: "diff",
    view: chatView(changesId),
    opener: async () => {
      if ((await d().findElements(By.css("aside[aria-label='Chat details']"))).length === 0) {
        await (await seen("the details toggle", until.elementLocated(byLabel("button", "Show chat details")), 20_000)).click();
      }
      const panel = await seen("the details panel", until.elementLocated(By.css("aside[aria-label='Chat details']")), 20_000);
      return seen("the changed file in the details panel", async () => {
        const rows = await panel.findElements(By.xpath(".//button[contains(., 'notes.txt')]"));
        return rows[0] ?? null;
      }, 30_000);
    },
    open: (opener) => opener.click(),
    box: () => seen("the diff dialog", until.elementLocated(By.css("[data-diff-dialog] [role=dialog]")), 20_000),
    close: escape,
    closed: () => gone("the diff dialog", By.css("[data-diff-dialog]")),
    check: async () => client.waitForText("call the plumber", 20_000),
  },
  {
    name: "search",
    view: chatView(changesId),
    opener: composer,
    open: () => pressCtrl("k"),
    box: () => seen("the search palette", until.elementLocated(By.css("[role=dialog][aria-label='Search chats']")), 20_000),
    close: escape,
  },
  {
    // Archiving a chat whose worktree has uncommitted work asks first; the page moves away
    // meanwhile, and Cancel opens the chat again, whose composer takes the focus.
    name: "archive-prompt",
    view: chatView(worktreeId),
    // An archive while the machine is not connected yet is refused with a sentence instead.
    opener: async () => {
      await client.waitForText("This machine · connected", 30_000);
      return composer();
    },
    open: () => pressCtrl("e"),
    box: () => dialogWith("Archive with uncommitted changes?"),
    close: escape,
    back: () => d().executeScript("return document.activeElement?.matches(\"textarea[aria-label='Message']\") === true"),
  },
  {
    name: "approval-toast",
    view: chatView(approvalId),
    // Each pass starts from full access (the one before asked for approvals).
    before: async () => {
      const reset = await client.invoke("gw_request", { hostId: "local", method: "session.set_approval_mode", params: { session_id: approvalId, mode: "auto" } });
      assert.equal(reset.ok, true, JSON.stringify(reset.error));
      await client.openView(chatView(approvalId));
      // The chat shows the mode it is in again before it is changed: asking for approvals in a
      // chat that still shows the last pass's mode changes nothing, and shows no toast.
      await seen("the approval mode back at full access", () =>
        d().executeScript(`return document.querySelector(".cx-composer-mode")?.textContent?.includes("Full access") === true`), 20_000);
    },
    opener: null,
    // Asking for approvals again shows a toast while the card waits above the composer.
    open: async () => {
      await (await seen("the approval mode", until.elementLocated(By.css(".cx-composer-mode")), 20_000)).click();
      const ask = await seen("Ask for approval", until.elementLocated(By.xpath("//button[@role='menuitemradio'][contains(., 'Ask for approval')]")), 20_000);
      // In a narrow window the menu is a sheet that slides in: a click aimed while it moves
      // lands beside the item.
      await seen("Ask for approval at rest", async () => {
        const rect = () => d().executeScript("return JSON.stringify(arguments[0].getBoundingClientRect())", ask);
        const a = await rect();
        await new Promise((r) => setTimeout(r, 120));
        return a === (await rect());
      }, 20_000);
      await ask.click();
      await seen("the toast", until.elementLocated(By.xpath("//*[contains(@class,'cx-toast')][contains(., 'The agent will ask for approval')]")), 20_000);
      // In a wide window the toast is centred on the composer box (which the details panel
      // beside it moved without resizing it): the front one, as an earlier pass's toast may
      // still be leaving behind it.
      await seen("the toast centred on the composer", () =>
        d().executeScript(`
          if (window.innerWidth <= 600) return true;
          let box = document.querySelector("textarea[aria-label='Message']");
          while (box && !(getComputedStyle(box).borderTopStyle !== "none" && parseFloat(getComputedStyle(box).borderTopWidth) > 0)) box = box.parentElement;
          const toast = document.querySelector("[data-sonner-toast][data-front='true']");
          if (!box || !toast) return false;
          const c = box.getBoundingClientRect();
          const t = toast.getBoundingClientRect();
          return Math.abs((c.left + c.right) / 2 - (t.left + t.right) / 2) <= 2;`), 20_000);
    },
    box: () => seen("the waiting approval card", until.elementLocated(By.css("[data-approval='overlay-approval']:not([data-answered])")), 20_000),
    close: null,
    check: async (card) => {
      const overlap = await d().executeScript(
        `const c = arguments[0].getBoundingClientRect();
         return [...document.querySelectorAll("[data-sonner-toast]")].map((t) => t.getBoundingClientRect())
           .some((t) => t.left < c.right && t.right > c.left && t.top < c.bottom && t.bottom > c.top);`,
        card,
      );
      assert.equal(overlap, false, "a toast covers the waiting approval card");
    },
  },
  {
    name: "server",
    view: { kind: "account" },
    opener: async () => {
      const change = await seen("the server row's Change", until.elementLocated(By.xpath("//div[contains(concat(' ',@class,' '),' cx-m-row ')][.//div[normalize-space(.)='Server']]//button[normalize-space(.)='Change']")), 30_000);
      await d().wait(until.elementIsEnabled(change), 30_000);
      return change;
    },
    open: (opener) => opener.click(),
    box: () => dialogWith("Where this app signs in"),
    close: escape,
  },
  {
    name: "slack",
    view: { kind: "options" },
    before: async () => {
      await client.click("Integrations", 20_000);
    },
    opener: async () => {
      const connect = await seen(
        "Slack's Connect",
        until.elementLocated(By.xpath(`//div[contains(concat(' ',@class,' '),' cx-set-row ')][.//div[normalize-space(.)='Slack']]//button[normalize-space(.)='Connect']`)),
        30_000,
      );
      await d().wait(until.elementIsEnabled(connect), 30_000);
      return connect;
    },
    open: (opener) => opener.click(),
    box: async () => (await seen("the Slack dialog", until.elementLocated(By.css("input[aria-label='Slack user token']")), 20_000)).findElement(By.xpath("ancestor::*[@role='dialog'][1]")),
    close: escape,
  },
];

test("the machine connects and the seeded chats are listed", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, `host_connect failed: ${JSON.stringify(connected.error)}`);
  await client.openView(chatView(changesId));
  await client.waitForText("Add the plumber to the notes", 60_000);
});

for (const [theme, width] of [["light", 1280], ["dark", 1280], ["light", 500], ["dark", 500]]) {
  test(`every overlay in the ${theme} theme at ${width} px lies above the page and moves the focus in and back`, async () => {
    await setTheme(theme);
    await client.setWindowWidth(width);
    let shownView = null;
    const problems = [];
    for (const o of overlays) {
      const label = `${o.name}-${theme}-${width}`;
      // Each overlay is judged on its own: one that fails is reported with the others.
      try {
      if (JSON.stringify(o.view) !== shownView) {
        await client.openView(o.view);
        await screenAtRest();
        shownView = JSON.stringify(o.view);
        await seen("the theme", async () => (await d().executeScript("return document.documentElement.getAttribute('data-theme')")) === theme, 20_000);
      }
      if (o.before) {
        await o.before();
        await screenAtRest();
      }
      const opener = o.opener ? await o.opener() : null;
      if (opener) {
        await d().executeScript("arguments[0].focus()", opener);
        assert.ok(await activeIs(opener), `${label}: the opener takes the focus`);
      }
      await o.open(opener);
      const box = await o.box();
      // Opening animations end before the box is judged, and so does a screen transition (an
      // archive moves the page away; a narrow window slides screens): while one runs, the page
      // is its picture, which no click reaches.
      await seen(`${label}: the box at rest`, async () => {
        const a = await d().executeScript("return JSON.stringify(arguments[0].getBoundingClientRect())", box);
        await new Promise((r) => setTimeout(r, 120));
        return !(await screenMoving()) && a === (await d().executeScript("return JSON.stringify(arguments[0].getBoundingClientRect())", box));
      }, 20_000);
      for (const p of await client.boxProblems(box)) problems.push(`${label}: ${p}`);
      if (o.check) await o.check(box);
      // Once its content is in (the diff's lines arrive after the box).
      await client.screenshot(label);
      if (opener) {
        await seen(`${label}: the focus inside the box`, () => client.focusWithin(box), 10_000);
      }
      if (o.close) {
        await o.close();
        if (o.closed) await o.closed();
        // A box taken out of the page is a stale element to the driver.
        else await seen(`${label}: closed`, async () => !(await d().executeScript("return arguments[0].isConnected", box).catch(() => false)), 20_000);
        await seen(`${label}: the focus back where it was`, o.back ?? (() => activeIs(opener)), 10_000);
      }
      } catch (e) {
        problems.push(`${label}: ${e.name}: ${e.message.trim().split("\n")[0]}`);
        shownView = null;
      }
    }
    assert.deepEqual(problems, []);
  });
}
