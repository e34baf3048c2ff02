// The composer's references from outside the page: pasted Slack and issue links that become
// tokens (highlighted in the box), the card of a Slack link that could not be read, and the
// "#" picker's Linear key prompt.
import { beforeAll, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Locator, Page } from "playwright-core";
import { gwCalls, openChat } from "./fakeChats";
import { browserSuite } from "./harness";

const { withPage } = browserSuite();
const shots = resolve(import.meta.dirname, "..", "test-results");
beforeAll(() => mkdirSync(shots, { recursive: true }));

type Fake = {
  handle(cmd: string, f: (a: Record<string, unknown>) => unknown): void;
  callsOf(cmd: string): unknown[];
  gateway: { on(h: string, m: string, f: (p: Record<string, unknown>) => unknown): void };
};

/** A paste of plain text as the browser does it: the paste event, then (unless the page took
 * it) the text inserted at the caret. */
const paste = (box: Locator, text: string) =>
  box.evaluate((el, t) => {
    const data = new DataTransfer();
    data.setData("text/plain", t);
    if (el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }))) document.execCommand("insertText", false, t);
  }, text);

const marks = (page: Page) => page.locator(".cx-composer-overlay mark").allInnerTexts();

const slackLink = "https://acme.slack.com/archives/C024BE91L/p1700000000123456";
const goneLink = "https://acme.slack.com/archives/C024BE91L/p1700000000999999";

const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Links chat" }] } };

describe("composer links", () => {
  it("pasted Slack, GitHub and Linear links become highlighted tokens; Slack asks for its token and reads the link again", async () => {
    await withPage({ bridge }, async (page, problems) => {
      await page.evaluate(([gone]) => {
        const f = (window as unknown as { __fakeBridge: Fake }).__fakeBridge;
        let connected = false;
        f.handle("slack_connect", () => {
          connected = true;
          return { user: { name: "ann", team_name: "Acme", team_domain: "acme" }, bot: null };
        });
        f.handle("slack_thread", (a) => {
          if (!connected) throw { code: "not_connected", message: "Reading a Slack thread needs the Slack user token (xoxp-). Paste it in Options → Integrations." };
          if (a.url === gone) throw { code: "not_found", message: "That Slack message is gone." };
          return { url: a.url, channel: "#eng", title: "Deploy broke", text: "Slack thread #eng\nhttps://x\nann, 2026-12-01 10:00 UTC:\nit broke", message_count: 1, fetched_at_ms: Date.now(), extra: "dropped" };
        });
        const issue = (o: Record<string, unknown>) => ({
          number: null, state: "open", state_label: null, labels: [], updated_at_ms: 1, assigned_to_me: true, body: "", comments: [], branch_name: null, ...o,
        });
        f.handle("linear_issue", (a) => issue({ provider: "linear", key: a.key, url: "https://linear.app/acme/issue/ENG-42/login-loop", title: "Login loop", body: "It loops." }));
        // Issue 13 of this folder's repository is not the pasted one (another repository's).
        f.gateway.on("*", "issue.get", (p) =>
          issue({ provider: "github", key: `#${String(p.number)}`, number: p.number, url: `https://github.com/me/proj/issues/${String(p.number)}`, title: "Dark mode" }),
        );
      }, [goneLink]);
      const box = page.getByRole("textbox", { name: "Message" });
      await page.getByText("No messages yet — describe what you want to build or fix.").waitFor();
      await box.fill("see ");
      await paste(box, `${slackLink} `);
      const card = page.getByRole("group", { name: "Slack link" });
      await card.getByText("Connect Slack to read this thread.").waitFor();
      expect(await box.inputValue()).toBe(`see ${slackLink} `);
      await page.screenshot({ path: join(shots, "chat-slack-link.png") });
      // Connecting reads the link again and puts its token in place of the link.
      await card.getByLabel("Slack user token").fill("xoxp-1");
      await card.getByRole("button", { name: "Connect" }).click();
      await expect.poll(() => box.inputValue()).toBe("see Slack #eng: Deploy broke ");
      expect(await card.count()).toBe(0);
      // Another failure shows Slack's own text; "Dismiss" leaves the link as text.
      await box.press("End");
      await paste(box, goneLink);
      await card.getByRole("alert").getByText("That Slack message is gone.").waitFor();
      await card.getByRole("button", { name: "Dismiss" }).click();
      expect(await card.count()).toBe(0);
      await box.fill("see Slack #eng: Deploy broke ");
      expect(await marks(page)).toEqual(["Slack #eng: Deploy broke"]);
      // Issue links: GitHub's through the chat's machine (only when the fetched issue is the
      // pasted one), Linear's through the native command.
      await box.press("End");
      await paste(box, "https://github.com/other/proj/issues/13");
      await expect.poll(() => gwCalls(page, "issue.get")).toEqual([{ path: "/work/demo", number: 13 }]);
      await box.press("End");
      await paste(box, " https://github.com/me/proj/issues/12");
      await expect.poll(() => box.inputValue()).toBe("see Slack #eng: Deploy broke https://github.com/other/proj/issues/13 #12 Dark mode ");
      await box.press("End");
      await paste(box, "https://linear.app/acme/issue/eng-42/login-loop");
      await expect.poll(() => box.inputValue()).toBe("see Slack #eng: Deploy broke https://github.com/other/proj/issues/13 #12 Dark mode ENG-42 Login loop ");
      expect(await marks(page)).toEqual(["Slack #eng: Deploy broke", "#12 Dark mode", "ENG-42 Login loop"]);
      // Each mark lies under its token: the first starts where the text box's text does.
      const [markBox, boxBox] = await Promise.all([page.locator(".cx-composer-overlay mark").first().boundingBox(), box.boundingBox()]);
      expect(Math.abs((markBox?.y ?? 0) - (boxBox?.y ?? 0))).toBeLessThan(8);
      await page.screenshot({ path: join(shots, "chat-link-tokens.png") });
      await box.press("Enter");
      await expect.poll(() => gwCalls(page, "session.prompt")).toHaveLength(1);
      const [sent] = await gwCalls(page, "session.prompt");
      expect(sent?.content).toEqual([
        { type: "text", text: "see Slack #eng: Deploy broke https://github.com/other/proj/issues/13 #12 Dark mode ENG-42 Login loop" },
        { type: "slack_reference", url: slackLink, channel: "#eng", title: "Deploy broke", text: expect.stringContaining("it broke"), message_count: 1, fetched_at_ms: expect.any(Number) },
        expect.objectContaining({ type: "issue_reference", provider: "github", key: "#12", url: "https://github.com/me/proj/issues/12" }),
        expect.objectContaining({ type: "issue_reference", provider: "linear", key: "ENG-42", text: expect.stringContaining("It loops.") }),
      ]);
      // In the transcript the Slack chip opens what the agent received.
      await page.getByRole("button", { name: "Slack #eng: Deploy broke: what the agent received" }).click();
      const received = page.getByRole("dialog", { name: "What the agent received" });
      await received.getByText("ann: it broke").waitFor();
      expect(await received.innerText()).toMatch(/What the agent received: 1 message · 0\.1 KB · fetched just now/);
      await received.getByRole("button", { name: "Open in Slack" }).click();
      await expect.poll(() => page.evaluate(() => (window as unknown as { __fakeBridge: Fake }).__fakeBridge.callsOf("plugin:opener|open_url"))).toEqual([{ url: slackLink }]);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("the # picker asks for a Linear key when Linear refuses its key, keeps open while it is typed, and lists Linear's issues once connected", async () => {
    await withPage({ bridge }, async (page, problems) => {
      await page.evaluate(() => {
        const f = (window as unknown as { __fakeBridge: Fake }).__fakeBridge;
        let key = "revoked";
        f.handle("linear_status", () => ({ connected: true, user_name: "Ann", org_name: "Acme" }));
        f.handle("linear_connect", (a) => {
          if (String(a.key).includes("bad")) throw { code: "unauthorized", message: "Linear rejected this key. Check it and paste it again." };
          key = String(a.key);
          return { connected: true, user_name: "Ann", org_name: "Acme" };
        });
        f.handle("linear_issues", () => {
          if (key === "revoked") throw { code: "unauthorized", message: "Linear rejected this key. Check it and paste it again." };
          return [{ provider: "linear", key: "ENG-7", number: null, url: "https://linear.app/acme/issue/ENG-7", title: "Ship it", state: "started", state_label: "In Progress", labels: [], updated_at_ms: Date.now(), assigned_to_me: true }];
        });
        f.gateway.on("*", "issue.status", () => ({ cli: "missing", login: null, repo: null, detail: null }));
      });
      const box = page.getByRole("textbox", { name: "Message" });
      await page.getByText("No messages yet — describe what you want to build or fix.").waitFor();
      await box.fill("#");
      const prompt = page.getByText("Paste a personal API key to see your Linear issues. It stays on this device.");
      await prompt.waitFor();
      await page.getByRole("button", { name: "Create a key in Linear" }).click();
      await expect.poll(() => page.evaluate(() => (window as unknown as { __fakeBridge: Fake }).__fakeBridge.callsOf("plugin:opener|open_url"))).toEqual([
        { url: "https://linear.app/settings/account/security" },
      ]);
      const field = page.getByLabel("Linear API key");
      await field.fill("lin_api_bad");
      await field.press("Enter");
      await page.getByRole("alert").getByText("Linear rejected this key. Check it and paste it again.").waitFor();
      expect(await page.getByRole("button", { name: "Create a key in Linear" }).count()).toBe(0);
      await page.screenshot({ path: join(shots, "chat-linear-key.png") });
      await field.fill("lin_api_good");
      await page.getByRole("button", { name: "Connect" }).click();
      const picker = page.getByRole("listbox", { name: "Issues" });
      await expect.poll(() => picker.getByRole("option").allInnerTexts()).toEqual([expect.stringMatching(/^ENG-7 Ship it\s+In Progress, now$/)]);
      expect(await prompt.count()).toBe(0);
      expect(await picker.innerText()).toContain("Linear");
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("Escape in the Linear key field closes the picker and gives the text box its focus back", async () => {
    await withPage({ bridge }, async (page, problems) => {
      await page.evaluate(() => {
        const f = (window as unknown as { __fakeBridge: Fake }).__fakeBridge;
        f.handle("linear_status", () => ({ connected: false, user_name: null, org_name: null }));
      });
      const box = page.getByRole("textbox", { name: "Message" });
      await page.getByText("No messages yet — describe what you want to build or fix.").waitFor();
      await box.fill("about #");
      await page.getByLabel("Linear API key").click();
      await page.getByLabel("Linear API key").press("Escape");
      await expect.poll(() => page.getByRole("listbox", { name: "Issues" }).count()).toBe(0);
      expect(await box.evaluate((el) => el === document.activeElement)).toBe(true);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("the # picker's Sign in types gh's sign-in in a terminal on the machine; once that terminal closes, the picker reads GitHub again", async () => {
    await withPage({ bridge }, async (page, problems) => {
      await page.evaluate(() => {
        type Terminals = { list(): Array<{ writes: string[] }> };
        const w = window as unknown as { __fakeBridge: Fake; __fakeTerminals: Terminals };
        const signedIn = () => w.__fakeTerminals.list().some((t) => t.writes.join("").includes("gh auth login --web"));
        w.__fakeBridge.handle("linear_status", () => ({ connected: true, user_name: "Ann", org_name: "Acme" }));
        w.__fakeBridge.handle("linear_issues", () => []);
        w.__fakeBridge.gateway.on("*", "issue.status", () =>
          signedIn() ? { cli: "ready", login: "me", repo: "me/proj", detail: null } : { cli: "signed_out", login: null, repo: "me/proj", detail: null },
        );
        w.__fakeBridge.gateway.on("*", "issue.list", () => ({
          issues: [{ provider: "github", key: "#3", number: 3, url: "https://github.com/me/proj/issues/3", title: "Fix the login", state: "open", state_label: null, labels: [], updated_at_ms: Date.now(), assigned_to_me: true }],
        }));
      });
      const box = page.getByRole("textbox", { name: "Message" });
      await page.getByText("No messages yet — describe what you want to build or fix.").waitFor();
      await box.fill("#");
      const picker = page.getByRole("listbox", { name: "Issues" });
      await picker.getByText("gh isn’t signed in on This machine.").waitFor();
      await picker.getByRole("button", { name: "Sign in" }).click();
      const terminals = () => page.evaluate(() => (window as unknown as { __fakeTerminals: { list(): Array<{ id: number; hostId: string; writes: string[] }> } }).__fakeTerminals.list());
      await expect.poll(async () => (await terminals()).map((t) => [t.hostId, t.writes.join("")])).toEqual([["local", "gh auth login --web\r"]]);
      // The sign-in ends; its terminal closes and the chat comes back.
      const [term] = await terminals();
      await page.evaluate((id) => (window as unknown as { __fakeTerminals: { exit(id: number, code: number): void } }).__fakeTerminals.exit(id, 0), term?.id ?? 0);
      await page.getByText("No messages yet — describe what you want to build or fix.").waitFor();
      await box.fill("#");
      await expect.poll(() => picker.getByRole("option").allInnerTexts()).toEqual([expect.stringMatching(/^#3 Fix the login/)]);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });
});
