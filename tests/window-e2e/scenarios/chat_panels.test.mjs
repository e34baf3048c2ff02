// The chat view's texts as a reader meets them, in the real window: find in chat counts and marks
// what a message shows (a phrase with a bold word in it), not its Markdown source; the Changes
// panel's head keeps its check mark beside its text and offers no "Mark reviewed" while the chat
// has nothing left to land; and the working texts shimmer with their colours at the gradient's
// stop positions. At 1280 and 500 px in both themes.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startClient, By, Key, until } from "../harness.mjs";

const boldId = "bold-phrases";
const cleanId = "clean-branch";
const workingId = "still-thinking";
const base = "release-candidate-for-the-spring-notes";
const at = Date.UTC(2026, 11, 16, 9, 0, 0);
const said = (id, who, text, offset, turn = "t1") => ({
  at_ms: at + offset,
  payload: { type: "item_completed", item_id: id, turn_id: turn, item: { type: who, content: [{ type: "text", text }] } },
});

function scenario(home) {
  // A branch with nothing on it that is not in main: the chat's changes are clean.
  const proj = path.join(home, "proj");
  fs.mkdirSync(proj, { recursive: true });
  const git = (cwd, ...args) => execFileSync("git", ["-c", "user.name=t", "-c", "user.email=t@t", ...args], { cwd, stdio: "ignore" });
  git(proj, "init", "-q", "-b", "main");
  fs.writeFileSync(path.join(proj, "notes.txt"), "buy milk\n");
  git(proj, "add", ".");
  git(proj, "commit", "-qm", "notes");
  git(proj, "branch", base);
  const branch = path.join(home, "proj-tidy");
  git(proj, "worktree", "add", "-q", "-b", "tidy-the-notes-before-the-release", branch);
  const bold = Array.from({ length: 5 }, (_, i) => `${i + 1}. Then open **the** door again.`).join("\n");
  return {
    sessions: {
      [boldId]: {
        meta: { workspace_path: home, agent_id: "echo", title: "Bold phrases", approval_mode: "auto", created_at_ms: at },
        events: [said("u1", "user_message", "How do I get in?", 0), said("a1", "agent_message", bold, 1000)],
      },
      [cleanId]: {
        meta: {
          workspace_path: branch, agent_id: "echo", title: "A clean branch", approval_mode: "auto", created_at_ms: at,
          base_ref: base, change_seq: 3,
        },
        events: [said("u2", "user_message", "Tidy the notes", 0), said("a2", "agent_message", "Nothing needed tidying.", 1000)],
      },
      // A turn still running with nothing streamed yet: its working row shows.
      [workingId]: {
        meta: { workspace_path: home, agent_id: "echo", title: "Still thinking", approval_mode: "auto", created_at_ms: at },
        events: [
          { at_ms: at, payload: { type: "turn_started", turn_id: "t3" } },
          said("u3", "user_message", "Think it over", 0, "t3"),
          { at_ms: at, payload: { type: "state_changed", state: "running" } },
        ],
      },
    },
  };
}

let client;
before(async () => {
  client = await startClient("chat-panels", { gwScenario: scenario });
});
after(async () => {
  await client?.stop();
});

const openChat = (id) => client.openView({ kind: "chat", hostId: "local", sessionId: id });
const setTheme = (theme) =>
  client.driver.executeScript(`const s = JSON.parse(localStorage.getItem("gw.settings") || "{}"); s.appearance = arguments[0]; localStorage.setItem("gw.settings", JSON.stringify(s));`, theme);
const layouts = [
  [1280, "light"],
  [500, "light"],
  [1280, "dark"],
  [500, "dark"],
];

test("the page starts connected", async () => {
  await client.waitForRoot();
  await client.passFirstRun();
  const connected = await client.invoke("host_connect", { hostId: "local" }, 90_000);
  assert.equal(connected.ok, true, JSON.stringify(connected.error));
});

const findBox = () => client.driver.findElement(By.css("input[data-transcript-search]"));
const counter = () => client.driver.executeScript(`return document.querySelector("[data-transcript-search-toolbar]")?.innerText ?? ""`);

test("find in chat counts and marks the phrase as the message shows it, not its Markdown source", async () => {
  await openChat(boldId);
  await client.waitForText("Then open the door again.", 60_000);
  await client.driver.findElement(By.css("textarea[aria-label='Message']")).sendKeys(Key.chord(Key.CONTROL, "f"));
  const box = await client.seen("the find box", until.elementLocated(By.css("input[data-transcript-search]")), 10_000);
  await box.sendKeys("open the door");
  await client.seen("five matches of the phrase as shown", async () => /1 of 5/.test(await counter()), 10_000).catch(async (e) => {
    throw new Error(`${e.message.split("\n")[0]} (the bar reads ${JSON.stringify(await counter())})`);
  });
  const marked = () => client.driver.executeScript(`const h = CSS.highlights?.get("transcript-find"); let t = ""; h?.forEach((r) => { t += r.toString(); }); return t;`);
  await client.seen("the match marked in the row", async () => (await marked()).toLowerCase() === "open the door", 10_000).catch(async (e) => {
    throw new Error(`${e.message.split("\n")[0]} (marked: ${JSON.stringify(await marked())})`);
  });
  await box.sendKeys(Key.ENTER);
  await client.seen("the next match", async () => /2 of 5/.test(await counter()), 10_000);
  await client.screenshot("find-shown-text");
  // The source's marks are not shown, so they are not found.
  await box.clear();
  await box.sendKeys("open **the** door");
  await client.seen("nothing for the marks", async () => /0 of 0/.test(await counter()), 10_000);
  await box.sendKeys(Key.ESCAPE);
});

// The transcript drawn and shown, the screen's change over, for a screenshot of what a reader sees.
const drawn = () =>
  client.seen("the transcript shown", () =>
    client.driver.executeScript(`return document.querySelector(".cx-chat-list:not([data-veiled])") !== null && !document.documentElement.hasAttribute("data-screen-motion")`), 10_000);

// Each layout in turn: the theme is read as the page loads, so it is set before the chat opens.
async function inLayout([width, theme], id) {
  await setTheme(theme);
  await client.setWindowWidth(width);
  await openChat(id);
}

test("the Changes panel's head keeps its check mark by its text and offers no Mark reviewed while the chat is clean", async () => {
  for (const layout of layouts) {
    await inLayout(layout, cleanId);
    await client.waitForText("Nothing needed tidying.", 60_000);
    if ((await client.driver.findElements(By.css("aside[aria-label='Chat details']"))).length === 0) {
      await (await client.seen("the details toggle", until.elementLocated(By.css("button[aria-label='Show chat details']")), 20_000)).click();
    }
    const panel = await client.seen("the details panel", until.elementLocated(By.css("aside[aria-label='Chat details']")), 20_000);
    const head = await client.seen("the clean head", async () => {
      const heads = await panel.findElements(By.css(".cx-det-changes-head"));
      for (const h of heads) if ((await client.textOf(h)).includes(`Clean: nothing left to land in ${base}`)) return h;
      return null;
    }, 30_000);
    const where = await client.driver.executeScript(
      `const head = arguments[0];
       const icon = head.querySelector("svg").getBoundingClientRect();
       const range = document.createRange();
       const text = [...head.querySelectorAll("span")].find((s) => s.textContent.startsWith("Clean:"));
       range.selectNodeContents(text);
       const first = range.getClientRects()[0];
       return { iconMiddle: (icon.top + icon.bottom) / 2, lineTop: first.top, lineBottom: first.bottom, lines: new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size };`,
      head,
    );
    assert.ok(
      where.iconMiddle >= where.lineTop && where.iconMiddle <= where.lineBottom,
      `${layout.join(" px, ")}: the check mark stands apart from its text's first line (${JSON.stringify(where)})`,
    );
    const offers = await panel.findElements(By.xpath(".//button[normalize-space(.)='Mark reviewed']"));
    assert.equal(offers.length, 0, `${layout.join(" px, ")}: "Mark reviewed" offered while the chat is clean`);
    await drawn();
    await client.screenshot(`changes-clean-${layout.join("-")}`);
  }
});

test("the working text shimmers with its colours at the gradient's stop positions", async () => {
  for (const layout of layouts) {
    await inLayout(layout, workingId);
    // The list's own row: the copy drawn over the list until it has placed its rows goes with it.
    const working = await client.seen("the working row", until.elementLocated(By.xpath("//span[contains(@class,'cx-shimmer')][normalize-space(.)='Thinking'][not(ancestor::*[contains(@class,'cx-chat-ahead')])]")), 60_000);
    const paint = await client.driver.executeScript(
      `const el = arguments[0];
       const style = getComputedStyle(el);
       const frames = el.getAnimations().flatMap((a) => a.effect?.getKeyframes?.() ?? []);
       return { image: style.backgroundImage, moves: frames.some((f) => "backgroundPositionX" in f || "backgroundPosition" in f), fades: frames.some((f) => "opacity" in f) };`,
      working,
    );
    // Three stops, each an opaque colour at its place along the text.
    const stops = [...paint.image.matchAll(/(rgba?\([^)]*\)|color\([^)]*\))\s+(\d+(?:\.\d+)?)%/g)].map((m) => [m[1], Number(m[2])]);
    assert.deepEqual(stops.map(([, at]) => at), [35, 50, 65], `${layout.join(" px, ")}: the stops of ${paint.image}`);
    for (const [colour] of stops) assert.ok(!/,\s*0?\.\d+\)$|\/\s*0?\.\d+\)$/.test(colour), `${layout.join(" px, ")}: a see-through stop ${colour}`);
    assert.equal(paint.moves, true, `${layout.join(" px, ")}: the gradient does not move`);
    assert.equal(paint.fades, false, `${layout.join(" px, ")}: the text fades in and out`);
    await drawn();
    await client.screenshot(`working-${layout.join("-")}`);
  }
});
