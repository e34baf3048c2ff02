import { beforeAll, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { browserSuite } from "./harness";

const { withPage, calls } = browserSuite();
const shots = resolve(import.meta.dirname, "..", "test-results");
beforeAll(() => mkdirSync(shots, { recursive: true }));

type Fake = { gateway: { requests(m?: string): Array<{ hostId: string; params: Record<string, unknown> }> } };
const gwCalls = (page: Page, method: string) =>
  page.evaluate((m) => (window as unknown as { __fakeBridge: Fake }).__fakeBridge.gateway.requests(m), method);

const storage = { "gw.onboarded": "true", "vgw.cache.hostLastSeen.v1": JSON.stringify({ local: 1 }) };
const bridge = { machines: {}, screens: {} };

async function machineUp(page: Page) {
  await page.getByText("This machine · connected").waitFor({ timeout: 20_000 });
}

describe("new chat and Options in Chromium", () => {
  it("starts a chat on the chosen machine, folder and agent and opens it", async () => {
    await withPage({ storage, bridge }, async (page, problems) => {
      await machineUp(page);
      const screen = page.getByRole("region", { name: "New chat" });
      await screen.getByRole("heading", { name: "What’s next in proj?" }).waitFor();
      expect(await screen.getByRole("button", { name: "Machine", exact: true }).textContent()).toContain("This machine");
      expect(await screen.getByRole("button", { name: "Agent", exact: true }).textContent()).toContain("Echo");
      // The composer's model menu, with the note that the choice waits for the start.
      await screen.getByRole("button", { name: "Model one High" }).click();
      await screen.getByRole("menuitem", { name: /^Model/ }).click();
      await screen.getByText("Applies when the chat starts.").waitFor();
      await screen.getByRole("menuitemradio", { name: "Model two" }).click();
      await screen.getByRole("button", { name: "Model two" }).waitFor();
      await screen.getByRole("radio", { name: "New worktree" }).click();
      await screen.getByRole("textbox", { name: "Branch" }).fill("palv/tidy");
      await screen.getByRole("textbox", { name: "Message" }).fill("Tidy the README");
      await page.screenshot({ path: join(shots, "new-chat.png") });
      await screen.getByRole("button", { name: "Start" }).click();
      await page.waitForFunction(() => document.querySelector("[data-chat='local:s-new']") !== null);
      expect((await gwCalls(page, "session.create")).map((r) => r.params)).toEqual([
        { workspace_path: "/home/me/proj", agent_id: "echo", approval_mode: "auto", model: "m2", worktree: { branch: "palv/tidy" } },
      ]);
      await page.waitForFunction(() => (window as unknown as { __fakeBridge: Fake }).__fakeBridge.gateway.requests("session.prompt").length === 1);
      expect((await gwCalls(page, "session.prompt"))[0]?.params).toEqual({ session_id: "s-new", content: [{ type: "text", text: "Tidy the README" }] });
      const setup = JSON.parse((await page.evaluate(() => localStorage.getItem("gw.lastSetup"))) ?? "null");
      expect(setup.entries["local:/home/me/proj"]).toMatchObject({ agent: "echo", model: "m2", effort: null });
      expect(problems).toEqual([]);
    });
  });

  it("attaches one of your issues, starts in its worktree asking for approval, and keeps the message as a draft when the first prompt fails", async () => {
    await withPage({ storage, bridge: { machines: {}, screens: { issues: true } } }, async (page, problems) => {
      await machineUp(page);
      const screen = page.getByRole("region", { name: "New chat" });
      const yours = screen.getByRole("group", { name: "Your issues" });
      await yours.getByText("me/proj").waitFor();
      await yours.getByText("Dark mode for settings").waitFor();
      expect(await yours.getByText("bug · 7h").count()).toBe(1);
      expect(await yours.getByText("Old crash").count()).toBe(0);
      expect(await yours.getByText("Someone else's").count()).toBe(0);
      await page.screenshot({ path: join(shots, "new-chat-issues.png") });
      await yours.getByRole("button", { name: "Use #7 Fix the flaky login test" }).click();
      await screen.getByText("The chat will be titled Fix the flaky login test and linked to #7. The agent gets the issue’s title, body and 1 comment (").waitFor();
      expect(await screen.getByRole("group", { name: "Your issues" }).count()).toBe(0);
      expect(await screen.getByRole("radio", { name: "New worktree" }).getAttribute("aria-checked")).toBe("true");
      expect(await screen.getByRole("textbox", { name: "Branch" }).inputValue()).toBe("palv/7-fix-the-flaky-login-test");
      await screen.getByText("from the issue").waitFor();
      await screen.getByRole("button", { name: "Full access" }).click();
      await screen.getByRole("menuitemradio", { name: /Ask for approval/ }).click();
      await page.evaluate(() =>
        (window as unknown as { __fakeBridge: { gateway: { failNext(h: string, m: string, e: unknown): void } } }).__fakeBridge.gateway.failNext(
          "local", "session.prompt", { code: -32000, message: "the agent did not start" }),
      );
      // The issue is the message's first token; the message is typed after it.
      const message = screen.getByRole("textbox", { name: "Message" });
      await expect.poll(() => message.inputValue()).toBe("#7 Fix the flaky login test ");
      await message.press("End");
      await message.pressSequentially("Find the race");
      await screen.getByRole("button", { name: "Start" }).click();
      await page.getByText("Couldn’t send: the agent did not start").waitFor();
      expect((await gwCalls(page, "session.create")).map((r) => r.params)).toEqual([
        {
          workspace_path: "/home/me/proj", agent_id: "echo", approval_mode: "ask", title: "Fix the flaky login test",
          issue: { provider: "github", key: "#7", url: "https://github.com/me/proj/issues/7", title: "Fix the flaky login test" },
          worktree: { branch: "palv/7-fix-the-flaky-login-test" },
        },
      ]);
      const content = (await gwCalls(page, "session.prompt"))[0]?.params.content as Array<Record<string, unknown>>;
      expect(content[0]).toEqual({ type: "text", text: "#7 Fix the flaky login test Find the race" });
      expect(content[1]).toMatchObject({ type: "issue_reference", key: "#7", text: expect.stringContaining("Comment by ann (1970-01-01):\nSeen on CI.") });
      await page.waitForFunction(() => (localStorage.getItem("vgw.composer.drafts.v1") ?? "").includes("Find the race"));
      const drafts = JSON.parse((await page.evaluate(() => localStorage.getItem("vgw.composer.drafts.v1"))) ?? "{}");
      expect(drafts["local\u0000s-new"]).toMatchObject({ text: "#7 Fix the flaky login test Find the race", mentions: [{ start: 0, end: 27, token: "#7 Fix the flaky login test" }] });
      expect(problems.filter((p) => !p.includes("the agent did not start"))).toEqual([]);
    });
  });

  it("shows a failed agent catalogue with Retry agents, which reads it again", async () => {
    type Failing = { __fakeBridge: { gateway: { failNext(h: string, m: string, e: unknown, n: number): void; stopFailing(h: string, m: string): void } } };
    // Every read fails (a screen that mounts later reads a failed query again) until the test lets it through.
    const failAgents = async (page: Page) => {
      await page.addInitScript(() =>
        (window as unknown as Failing).__fakeBridge.gateway.failNext("local", "agents.list", { type: "rpc", code: -32000, message: "the agent catalogue is unreadable" }, 1000),
      );
    };
    await withPage({ storage, bridge }, async (page) => {
      await machineUp(page);
      const screen = page.getByRole("region", { name: "New chat" });
      const alert = screen.getByRole("alert").filter({ hasText: "the agent catalogue is unreadable" });
      await alert.waitFor();
      expect(await screen.getByRole("button", { name: "Agent", exact: true }).textContent()).toContain("Choose an agent");
      // Reads go through again from the press on Retry on: one let through before it (the failed
      // query's own retry) could take the alert away before the press.
      await page.evaluate(() =>
        document.addEventListener("pointerdown", (e) => {
          if (e.target instanceof Element && e.target.closest("button")?.textContent?.includes("Retry agents")) {
            (window as unknown as Failing).__fakeBridge.gateway.stopFailing("local", "agents.list");
          }
        }, { capture: true }),
      );
      await alert.getByRole("button", { name: "Retry agents" }).click();
      await alert.waitFor({ state: "detached" });
      expect(await screen.getByRole("button", { name: "Agent", exact: true }).textContent()).toContain("Echo");
    }, failAgents);
  });

  it("an issue whose details arrive after the folder changed is not attached", async () => {
    await withPage({ storage, bridge: { machines: {}, screens: { issues: true } } }, async (page, problems) => {
      await machineUp(page);
      const screen = page.getByRole("region", { name: "New chat" });
      const yours = screen.getByRole("group", { name: "Your issues" });
      await page.evaluate(() => {
        type Gw = { on(h: string, m: string, f: (p: Record<string, unknown>) => unknown): void };
        const w = window as unknown as { __fakeBridge: { gateway: Gw }; __issue?: () => void; __asked?: boolean };
        w.__fakeBridge.gateway.on("*", "issue.get", () => new Promise((resolve) => {
          w.__asked = true;
          w.__issue = () => resolve({
            provider: "github", number: 7, key: "#7", title: "Fix the flaky login test", url: "https://github.com/me/proj/issues/7",
            state: "open", state_label: null, labels: [], assigned_to_me: true, updated_at_ms: 0, body: "b", comments: [], branch_name: null,
          });
        }));
      });
      await yours.getByRole("button", { name: "Use #7 Fix the flaky login test" }).click();
      await page.waitForFunction(() => (window as unknown as { __asked?: boolean }).__asked === true);
      const folderField = screen.getByRole("combobox", { name: "Folder" });
      await folderField.fill("/home/me/other");
      await folderField.blur();
      await page.evaluate(() => (window as unknown as { __issue: () => void }).__issue());
      // The answer has been taken once the fetch is no longer running.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
      expect(await screen.getByRole("textbox", { name: "Message" }).inputValue()).toBe("");
      expect(await screen.getByText("The chat will be titled", { exact: false }).count()).toBe(0);
      expect(problems).toEqual([]);
    });
  });

  it("takes the first message in the composer: # attaches an issue from a list below the box, Start sends it once, and what is typed while starting becomes the new chat's draft", async () => {
    await withPage({ storage, bridge: { machines: {}, screens: { issues: true } }, viewport: { width: 1280, height: 1000 } }, async (page, problems) => {
      await machineUp(page);
      const screen = page.getByRole("region", { name: "New chat" });
      await screen.getByRole("group", { name: "Your issues" }).waitFor();
      const box = screen.getByRole("textbox", { name: "Message" });
      expect(await box.getAttribute("placeholder")).toBe("Describe a task for Echo. Type # for an issue, @ for a file");
      // Three rows at least; the send button reads "Start", with the Enter hint drawn beside it.
      expect(await box.evaluate((el) => el.getBoundingClientRect().height)).toBeGreaterThanOrEqual(3 * 21);
      const startButton = screen.getByRole("button", { name: "Start", exact: true });
      expect(await startButton.evaluate((el) => getComputedStyle(el, "::after").content)).toContain("⏎");
      expect(await startButton.isDisabled()).toBe(true);
      await screen.getByRole("button", { name: "Search issues" }).click();
      await expect.poll(() => box.inputValue()).toBe("#");
      const picker = page.getByRole("listbox", { name: "Issues" });
      await picker.getByRole("option", { name: /#7 Fix the flaky login test/ }).waitFor();
      // The box sits high in this tall window: the list opens below it.
      expect(await page.locator(".cx-picker[data-below]").count()).toBe(1);
      const [list, field] = await Promise.all([page.locator(".cx-picker").boundingBox(), box.boundingBox()]);
      expect(list?.y ?? 0).toBeGreaterThan(field?.y ?? 0);
      await picker.getByRole("option", { name: /#7 Fix the flaky login test/ }).click();
      await expect.poll(() => box.inputValue()).toBe("#7 Fix the flaky login test ");
      await screen.getByText("The chat will be titled Fix the flaky login test and linked to #7.", { exact: false }).waitFor();
      expect(await screen.getByRole("textbox", { name: "Branch" }).inputValue()).toBe("palv/7-fix-the-flaky-login-test");
      expect(await screen.getByRole("button", { name: "Detach #7" }).count()).toBe(0);
      // The start waits on the gateway; what is typed meanwhile is kept for the new chat.
      await page.evaluate(() => {
        type Gw = { on(h: string, m: string, f: (p: Record<string, unknown>) => unknown): void };
        const w = window as unknown as { __fakeBridge: { gateway: Gw }; __create?: () => void };
        w.__fakeBridge.gateway.on("*", "session.create", (p) => new Promise((resolve) => {
          w.__create = () => resolve({
            session: { id: "s-new", title: "", workspace_path: p.workspace_path, agent_info: { id: p.agent_id }, created_at_ms: Date.now(), state: "idle", last_seq: 0 },
          });
        }));
      });
      // The first prompt fails: the message is kept in front of what was typed meanwhile, which
      // the composer handed to the new chat's draft.
      await page.evaluate(() => {
        type Gw = { on(h: string, m: string, f: (p: Record<string, unknown>) => unknown): void };
        const w = window as unknown as { __fakeBridge: { gateway: Gw }; __failPrompt?: () => void };
        w.__fakeBridge.gateway.on("*", "session.prompt", () => new Promise((_resolve, reject) => {
          w.__failPrompt = () => reject({ code: -32000, message: "the agent did not start" });
        }));
      });
      await box.pressSequentially("look");
      await box.press("Enter");
      await screen.getByRole("status").getByText("Starting chat").waitFor();
      await page.waitForFunction(() => typeof (window as unknown as { __create?: () => void }).__create === "function");
      await box.pressSequentially("and the logout test");
      await page.evaluate(() => (window as unknown as { __create: () => void }).__create());
      await page.waitForFunction(() => document.querySelector("[data-chat='local:s-new']") !== null);
      await expect.poll(() => page.getByRole("textbox", { name: "Message" }).inputValue()).toBe("and the logout test");
      expect((await gwCalls(page, "session.create")).map((r) => r.params)).toEqual([
        {
          workspace_path: "/home/me/proj", agent_id: "echo", approval_mode: "auto", title: "Fix the flaky login test",
          issue: { provider: "github", key: "#7", url: "https://github.com/me/proj/issues/7", title: "Fix the flaky login test" },
          worktree: { branch: "palv/7-fix-the-flaky-login-test" },
        },
      ]);
      await page.waitForFunction(() => (window as unknown as { __fakeBridge: Fake }).__fakeBridge.gateway.requests("session.prompt").length === 1);
      const content = (await gwCalls(page, "session.prompt"))[0]?.params.content as Array<Record<string, unknown>>;
      expect(content).toHaveLength(2);
      expect(content[0]).toEqual({ type: "text", text: "#7 Fix the flaky login test look" });
      expect(content[1]).toMatchObject({ type: "issue_reference", key: "#7", text: expect.stringContaining("The login test fails one run in ten.") });
      await page.evaluate(() => (window as unknown as { __failPrompt: () => void }).__failPrompt());
      await page.getByText("Couldn’t send: the agent did not start").waitFor();
      await page.waitForFunction(() => (localStorage.getItem("vgw.composer.drafts.v1") ?? "").includes("look"));
      const drafts = JSON.parse((await page.evaluate(() => localStorage.getItem("vgw.composer.drafts.v1"))) ?? "{}");
      expect(drafts["local\u0000s-new"]).toMatchObject({
        text: "#7 Fix the flaky login test look\nand the logout test", mentions: [{ start: 0, end: 27, token: "#7 Fix the flaky login test" }],
      });
      // The open chat's box shows it at once.
      await expect.poll(() => page.getByRole("textbox", { name: "Message" }).inputValue()).toBe("#7 Fix the flaky login test look\nand the logout test");
      expect(problems.filter((p) => !p.includes("the agent did not start"))).toEqual([]);
    });
  });

  it("on a touch screen the composer comes into view whole when it takes the focus, and stays there as lines arrive above it", async () => {
    // The folder's worktree choice is answered only once the composer has the focus: its line
    // then comes in above the composer.
    const holdChoice = async (page: Page) => {
      await page.addInitScript(() => {
        type Gw = { on(h: string, m: string, f: () => unknown): void };
        const w = window as unknown as { __fakeBridge: { gateway: Gw }; __answerChoice?: () => void };
        const answered = new Promise((ok) => (w.__answerChoice = () => ok({ git: true, mode: "folder" })));
        w.__fakeBridge.gateway.on("*", "worktree.choice", () => answered);
      });
    };
    await withPage({ storage, bridge, touch: true, viewport: { width: 420, height: 360 } }, async (page, problems) => {
      await machineUp(page);
      const screen = page.getByRole("region", { name: "New chat" });
      const box = screen.getByRole("textbox", { name: "Message" });
      await page.waitForFunction(() => document.querySelector<HTMLTextAreaElement>(".cx-composer-input")?.disabled === false);
      const bottom = () => page.evaluate(() => (document.querySelector(".cx-composer")?.getBoundingClientRect().bottom ?? 0) - innerHeight);
      expect(await bottom()).toBeGreaterThan(0);
      await box.evaluate((el: HTMLTextAreaElement) => el.focus({ preventScroll: true }));
      await expect.poll(bottom).toBeLessThanOrEqual(0);
      await page.evaluate(() => (window as unknown as { __answerChoice(): void }).__answerChoice());
      await screen.getByRole("group", { name: "Where the chat works" }).waitFor();
      await expect.poll(bottom).toBeLessThanOrEqual(0);
      expect(problems).toEqual([]);
    }, holdChoice);
  });

  it("installs the missing agent of a recent project, changes its agent and launches the form with it", async () => {
    await withPage({ storage, bridge: { machines: {}, screens: { chatAgent: "claude" } } }, async (page) => {
      await machineUp(page);
      const screen = page.getByRole("region", { name: "New chat" });
      await screen.getByText("Start again from").waitFor();
      const row = screen.getByText("Start again from").locator("xpath=..").locator(".cx-list-row");
      await row.getByText("· not installed").waitFor();
      await row.getByRole("button", { name: "Install" }).click();
      await row.getByText("Installing…").waitFor();
      expect((await gwCalls(page, "vantrel.install")).map((r) => r.params)).toEqual([{ vantrel: "claude" }]);
      await row.getByRole("button", { name: "Agent for proj" }).click();
      await row.getByRole("menuitem", { name: "Echo" }).click();
      await row.getByRole("button", { name: "Launch" }).click();
      expect(await screen.getByRole("button", { name: "Agent", exact: true }).textContent()).toContain("Echo");
      expect(await screen.getByRole("combobox", { name: "Folder" }).inputValue()).toContain("/home/me/proj");
    });
  });

  it("each recent project reads the agents of its own machine: the agent missing on one machine is offered for install there only", async () => {
    const runtimes = {
      local: [{ vantrel: "claude", label: "Claude Code", installed: true, auth: "yes", version: "2.0.0" }],
      "p2p:peer": [{ vantrel: "claude", label: "Claude Code", installed: false, auth: "no" }],
    };
    const paired = JSON.stringify([{ id: "p2p:peer", label: "Peer", addr: "peer" }]);
    await withPage({ storage: { ...storage, "gw.gateways": paired }, bridge: { machines: { runtimes }, screens: { chatAgent: "claude" } } }, async (page, problems) => {
      await machineUp(page);
      const screen = page.getByRole("region", { name: "New chat" });
      const rows = screen.getByText("Start again from").locator("xpath=..").locator(".cx-list-row");
      await expect.poll(() => rows.count()).toBe(2);
      const peer = rows.filter({ hasText: "Peer" });
      await peer.getByText("· not installed").waitFor();
      await peer.getByRole("button", { name: "Install" }).waitFor();
      const here = rows.filter({ hasNotText: "Peer" });
      await here.getByRole("button", { name: "Launch" }).waitFor();
      expect(await here.getByText("· not installed").count()).toBe(0);
      await peer.getByRole("button", { name: "Install" }).click();
      await expect.poll(async () => (await gwCalls(page, "vantrel.install")).map((r) => [r.hostId, r.params])).toEqual([["p2p:peer", { vantrel: "claude" }]]);
      expect(problems).toEqual([]);
    });
  });

  it("switches Options tabs by key, leaves the letters to text fields, and keeps settings", async () => {
    await withPage({ storage, bridge }, async (page) => {
      await page.getByText("This machine · offline").or(page.getByText("This machine · connected")).first().waitFor();
      await page.keyboard.press("Control+,");
      const tabs = page.getByRole("tablist", { name: "Options sections" });
      await tabs.getByRole("tab", { name: "General", selected: true }).waitFor();
      await page.getByRole("switch", { name: "Compact transcript by default" }).click();
      await page.getByRole("radio", { name: "Dark" }).click();
      await page.getByText("3 chats, 12 MB").waitFor();
      await page.screenshot({ path: join(shots, "options-general.png") });
      await page.keyboard.press("Control+t");
      await tabs.getByRole("tab", { name: "Integrations", selected: true }).waitFor();
      await page.keyboard.press("Control+Tab");
      await tabs.getByRole("tab", { name: "Account", selected: true }).waitFor();
      await page.keyboard.press("Control+o");
      await tabs.getByRole("tab", { name: "Notifications", selected: true }).waitFor();
      expect(JSON.parse((await page.evaluate(() => localStorage.getItem("gw.settings"))) ?? "{}")).toMatchObject({ compactByDefault: true, appearance: "dark" });
      await page.reload();
      await page.getByRole("tab", { name: "General" }).click();
      expect(await page.getByRole("switch", { name: "Compact transcript by default" }).getAttribute("aria-checked")).toBe("true");
      await page.getByRole("tab", { name: "Integrations" }).click();
      await page.getByRole("button", { name: "Connect" }).nth(1).click();
      const key = page.getByLabel("Linear API key");
      await key.fill("lin_api_abc");
      await key.press("Control+y");
      await key.press("Control+a");
      await page.keyboard.press("Escape");
      await page.getByRole("tab", { name: "Integrations", selected: true }).waitFor();
      expect(await page.getByRole("tab", { name: "Account", selected: true }).count()).toBe(0);
    });
  });

  it("keeps the selected tab in view on a narrow window, fading the sides that can scroll, with its bar under it", async () => {
    await withPage({ storage, bridge, viewport: { width: 420, height: 720 } }, async (page, problems) => {
      await page.keyboard.press("Control+,");
      const tabs = page.getByRole("tablist", { name: "Options sections" });
      await tabs.getByRole("tab", { name: "General", selected: true }).waitFor();
      expect(await tabs.getAttribute("data-fade-start")).toBeNull();
      expect(await tabs.getAttribute("data-fade-end")).toBe("");
      await page.keyboard.press("Control+y");
      const account = tabs.getByRole("tab", { name: "Account", selected: true });
      await account.waitFor();
      // Scrolled smoothly until the tab shows with room to spare at the row's end.
      await page.waitForFunction(() => {
        const row = document.querySelector<HTMLElement>(".cx-tabs");
        return row !== null && row.scrollLeft + row.clientWidth >= row.scrollWidth - 1;
      });
      // Once scrolled to the end only the start can still scroll, so only it fades.
      await page.waitForFunction(() => {
        const row = document.querySelector(".cx-tabs");
        return row?.hasAttribute("data-fade-start") === true && !row.hasAttribute("data-fade-end");
      });
      const placed = await page.evaluate(() => {
        const tab = document.querySelector<HTMLElement>("#options-tab-account");
        const mark = document.querySelector<HTMLElement>(".cx-tab-mark");
        return tab && mark ? { tabLeft: tab.offsetLeft, tabWidth: tab.offsetWidth, mark: mark.getBoundingClientRect().width, transform: mark.style.transform } : null;
      });
      expect(placed?.mark).toBeCloseTo((placed?.tabWidth ?? 0) - 20, 0);
      expect(placed?.transform).toBe(`translateX(${(placed?.tabLeft ?? 0) + 10}px)`);
      await page.screenshot({ path: join(shots, "options-narrow-tabs.png") });
      expect(problems).toEqual([]);
    });
  });

  it("adds an agent account with a password field and removes it, keeping the secret out of storage and other calls", async () => {
    const runtimes = {
      "*": [
        { vantrel: "echo", label: "Echo", installed: true, auth: "yes", version: "1.0.3-beta+7 (build)", auth_methods: [{ id: "api_key", kind: "paste", label: "API key", secret_label: "sk-…" }] },
        { vantrel: "claude", label: "Claude Code", installed: false, auth: "no" },
      ],
    };
    await withPage({ storage, bridge: { machines: { runtimes }, screens: {} } }, async (page, problems) => {
      await machineUp(page);
      await page.keyboard.press("Control+,");
      await page.getByRole("tab", { name: "Agents" }).click();
      const card = page.getByRole("group", { name: "This machine" });
      const echo = card.getByRole("row", { name: "Echo" });
      await echo.getByText("42%").waitFor();
      expect(await echo.getByText("1.0.3-beta", { exact: true }).count()).toBe(1);
      await card.getByText("Available to install (1)").waitFor();
      await echo.getByRole("button", { name: "Echo options" }).click();
      await page.getByRole("menuitem", { name: "Accounts" }).click();
      const accounts = card.getByRole("group", { name: "Accounts of Echo" });
      await accounts.getByRole("button", { name: "Add account" }).click();
      await accounts.getByLabel("Name").fill("Work");
      const secret = accounts.getByLabel("Secret");
      expect(await secret.getAttribute("type")).toBe("password");
      await secret.fill("sk-live-secret-9");
      await page.screenshot({ path: join(shots, "agents-add-account.png") });
      await accounts.getByRole("button", { name: "Add", exact: true }).click();
      await accounts.getByText("Work", { exact: true }).waitFor();
      await accounts.getByText("API billing").waitFor();
      await page.screenshot({ path: join(shots, "agents-accounts.png") });
      // Nor into the stored query cache, even though the gateway's reply echoed it.
      await page.evaluate(() => window.dispatchEvent(new Event("pagehide")));
      const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
      expect(stored).toContain("vantrel.accounts_list");
      expect(stored).not.toContain("sk-live-secret-9");
      expect((await gwCalls(page, "vantrel.accounts_add")).map((r) => r.params)).toEqual([
        { vantrel: "echo", name: "Work", method: "api_key", secret: "sk-live-secret-9" },
      ]);

      await accounts.getByRole("button", { name: "Work options" }).click();
      await page.getByRole("menuitem", { name: "Remove…" }).click();
      const ask = page.getByRole("alertdialog", { name: "Remove Work from this machine?" });
      await ask.getByText("The gateway forgets this Echo account. Chats on it move to the default account on their next start.").waitFor();
      await ask.getByRole("button", { name: "Remove" }).click();
      await page.getByText("Removed Work").waitFor();
      await accounts.getByText("Work", { exact: true }).waitFor({ state: "detached" });
      expect((await gwCalls(page, "vantrel.accounts_remove")).map((r) => r.params)).toEqual([{ vantrel: "echo", account: "acct-1" }]);

      // The secret went to the gateway in its one request and nowhere else: not into any other
      // native call (telemetry included).
      const others = await page.evaluate(() =>
        (window as unknown as { __fakeBridge: { calls: Array<{ cmd: string; args: Record<string, unknown> }> } }).__fakeBridge.calls
          .filter((c) => !(c.cmd === "gw_request" && c.args.method === "vantrel.accounts_add"))
          .map((c) => JSON.stringify(c)),
      );
      expect(others.filter((c) => c.includes("sk-live-secret-9"))).toEqual([]);
      expect(problems).toEqual([]);
    });
  });

  it("signs an agent's held account out from its row after asking", async () => {
    await withPage({ storage, bridge: { machines: {}, screens: { heldKey: true } } }, async (page, problems) => {
      await machineUp(page);
      await page.keyboard.press("Control+,");
      await page.getByRole("tab", { name: "Agents" }).click();
      const echo = page.getByRole("group", { name: "This machine" }).getByRole("row", { name: "Echo" });
      await echo.getByText("42%").waitFor();
      await echo.getByRole("button", { name: "Echo options" }).click();
      await page.getByRole("menuitem", { name: "Sign out…" }).click();
      const ask = page.getByRole("alertdialog", { name: "Sign Echo out on This machine?" });
      await ask.getByText("The gateway forgets the api key it holds for Echo. Chats on it move to the default account on their next start.").waitFor();
      await ask.getByRole("button", { name: "Sign out" }).click();
      await page.getByText("Echo signed out on This machine").waitFor();
      expect((await gwCalls(page, "vantrel.auth_clear")).map((r) => r.params)).toEqual([{ vantrel: "echo" }]);
      await echo.getByRole("button", { name: "Echo options" }).click();
      await page.getByRole("menuitem", { name: "Accounts" }).waitFor();
      expect(await page.getByRole("menuitem", { name: "Sign out…" }).count()).toBe(0);
      expect(problems).toEqual([]);
    });
  });

  it("sends one account add for a double submit, and charts 30 days of usage by model, agent and token type", async () => {
    const runtimes = {
      "*": [{ vantrel: "echo", label: "Echo", installed: true, auth: "yes", version: "1.0.0", auth_methods: [{ id: "api_key", kind: "paste", label: "API key" }] }],
    };
    await withPage({ storage, bridge: { machines: { runtimes }, screens: {} } }, async (page, problems) => {
      await machineUp(page);
      await page.getByRole("region", { name: "New chat" }).getByRole("button", { name: "Model one High" }).waitFor();
      await page.keyboard.press("Control+,");
      await page.getByRole("tab", { name: "Agents" }).click();
      const card = page.getByRole("group", { name: "This machine" });
      await card.getByRole("row", { name: "Echo" }).getByRole("button", { name: "Echo options" }).click();
      await page.getByRole("menuitem", { name: "Accounts" }).click();
      const accounts = card.getByRole("group", { name: "Accounts of Echo" });
      await accounts.getByRole("button", { name: "Add account" }).click();
      await accounts.getByLabel("Name").fill("Twice");
      await accounts.getByLabel("Secret").fill("sk-twice");
      await page.evaluate(() => {
        const form = document.querySelector<HTMLFormElement>("form[aria-label='Add account']");
        form?.requestSubmit();
        form?.requestSubmit();
      });
      await accounts.getByText("Twice", { exact: true }).waitFor();
      expect((await gwCalls(page, "vantrel.accounts_add")).map((r) => r.params)).toEqual([
        { vantrel: "echo", name: "Twice", method: "api_key", secret: "sk-twice" },
      ]);

      const usage = page.getByRole("region", { name: "Usage" });
      await usage.getByText("1.36M tokens · ~$4.4").waitFor();
      await usage.getByText("Last 30 days").waitFor();
      const legend = usage.locator(".cx-usage-legend");
      expect(await legend.innerText()).toBe("Echo Model one\nEcho Model two");
      const days = usage.getByRole("img");
      expect(await days.count()).toBe(30);
      await days.last().hover();
      const tip = usage.getByRole("tooltip");
      await tip.getByText("Total").waitFor();
      expect(await tip.getByRole("row").count()).toBe(4);
      await usage.getByRole("radio", { name: "Token type" }).click();
      expect(await legend.innerText()).toBe("Uncached input\nOutput");
      await usage.getByRole("radio", { name: "Cost" }).click();
      expect(await usage.getByRole("radio", { name: "Token type" }).count()).toBe(0);
      expect(await legend.innerText()).toBe("Echo");
      await usage.getByText("A cost marked ~ is the agent's own estimate at API list prices, not a bill.", { exact: false }).waitFor();
      await usage.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shots, "agents-usage.png") });
      expect(problems).toEqual([]);
    });
  });

  it("adds a machine over SSH where SSH install runs, with the interactive-SSH hint, and offers the account and pairing elsewhere", async () => {
    await withPage({ storage, bridge: { road: "linux", machines: {}, screens: {} } }, async (page, problems) => {
      await page.keyboard.press("Control+,");
      await page.getByRole("tab", { name: "Machines" }).click();
      await page.getByText("with your account, SSH, or a pairing string").waitFor();
      await page.getByRole("button", { name: "Add a machine" }).click();
      const how = page.getByRole("radiogroup", { name: "How to add it" });
      expect(await how.getByRole("radio").allTextContents()).toEqual(["Account", "Install over SSH", "Pairing string"]);
      await how.getByRole("radio", { name: "Install over SSH" }).click();
      const form = page.getByRole("form", { name: "Install over SSH" });
      const install = form.getByRole("button", { name: "Install and connect" });
      expect(await install.isDisabled()).toBe(true);
      await form.getByLabel("SSH alias").fill("box-locked");
      expect(await form.getByLabel(/Label/).getAttribute("placeholder")).toBe("box-locked");
      await install.click();
      const alert = form.getByRole("alert");
      await alert.getByText("ssh box-locked: Host key verification failed.").waitFor();
      await alert.getByText("ssh box-locked", { exact: true }).waitFor();
      await alert.getByRole("button", { name: "copy" }).waitFor();
      await form.getByLabel("SSH alias").fill("box");
      expect(await alert.count()).toBe(0);
      await form.getByLabel(/Label/).fill(" Build box ");
      // A double submit installs once.
      await form.evaluate((f: HTMLFormElement) => {
        f.requestSubmit();
        f.requestSubmit();
      });
      await page.getByText("Installed Palvenor on Build box and paired it").waitFor();
      await page.locator("#fleet-card-p2p\\:addr-box-0123456789").waitFor();
      expect(await calls(page, "host_install")).toEqual([{ alias: "box-locked" }, { alias: "box" }]);
      expect(await calls(page, "gw_connect_p2p")).toContainEqual({ hostId: "p2p:addr-box-0123456789" });
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("gw.gateways") ?? "[]"));
      expect(stored).toEqual([expect.objectContaining({ id: "p2p:addr-box-0123456789", label: "Build box", addr: "addr-box-0123456789" })]);
      expect(problems).toEqual([]);
    });
    await withPage({ storage, bridge: { machines: {}, screens: {} } }, async (page) => {
      await page.keyboard.press("Control+,");
      await page.getByRole("tab", { name: "Machines" }).click();
      await page.getByText("with your account or a pairing string").waitFor();
      await page.getByRole("button", { name: "Add a machine" }).click();
      const how = page.getByRole("radiogroup", { name: "How to add it" });
      expect(await how.getByRole("radio").allTextContents()).toEqual(["Account", "Pairing string"]);
      await page.getByText("Sign in to add your account's machines").waitFor();
    });
  });

  it("turns notifications on and tests them, manages the machines' phones, and keeps the editor and the SSH hosts", async () => {
    await withPage({ storage, bridge: { machines: {}, screens: { phones: true, editors: true } } }, async (page, problems) => {
      await machineUp(page);
      await page.keyboard.press("Control+,");
      const editor = page.getByRole("combobox", { name: "Editor" });
      await editor.waitFor();
      expect(await editor.locator("option").allTextContents()).toEqual(["VS Code", "Cursor"]);
      await editor.selectOption("cursor");
      expect(JSON.parse((await page.evaluate(() => localStorage.getItem("gw.settings"))) ?? "{}")).toMatchObject({ editor: "cursor" });
      await page.getByRole("button", { name: "Remove from ~/.ssh/config" }).click();
      await page.getByText("Machines as ssh hosts").waitFor({ state: "detached" });
      expect(await calls(page, "editor_ssh_uninstall")).toEqual([{}]);
      await page.getByRole("button", { name: "Show", exact: true }).click();
      await page.getByRole("dialog", { name: "Keyboard shortcuts" }).waitFor();
      await page.keyboard.press("Escape");

      await page.getByRole("tab", { name: "Notifications" }).click();
      const test = page.getByRole("button", { name: "Test notification" });
      expect(await test.isDisabled()).toBe(true);
      await page.getByRole("switch", { name: "Enable notifications" }).click();
      await page.getByText("Notifications enabled. Your system controls notification permissions.").waitFor();
      await test.click();
      await page.getByText("Test requested. If nothing appears, check your system notification settings and Focus mode.").waitFor();
      expect(await calls(page, "plugin:notification|notify")).toEqual([{ options: { title: "Test notification", body: "Needs your attention.", sound: "default" } }]);

      const push = page.getByRole("region", { name: "Push notifications" });
      await push.getByText("Android", { exact: true }).waitFor();
      await push.getByText("iPhone or iPad · via account").waitFor();
      expect(await push.getByRole("button", { name: "Remove" }).count()).toBe(1);
      await push.getByRole("button", { name: "Send test" }).click();
      await push.getByText("a1b2c3d4: sent · f6e5d4c3: gone, removed").waitFor();
      await push.getByRole("switch", { name: "Push to Ann's iPhone" }).click();
      await push.getByText("iPhone or iPad · via account · muted").waitFor();
      await push.getByRole("switch", { name: "Push to Pad" }).click();
      await page.getByText("Couldn't change pushes to Pad: the relay is down").waitFor();
      expect(await push.getByRole("switch", { name: "Push to Pad" }).getAttribute("aria-checked")).toBe("true");
      await page.screenshot({ path: join(shots, "options-notifications.png") });
      await push.getByRole("button", { name: "Remove" }).click();
      await push.getByText("Pad", { exact: true }).waitFor({ state: "detached" });
      expect((await gwCalls(page, "push.set_device_muted")).map((r) => r.params)).toEqual([
        { device_id: "a1b2c3d4e5f6", muted: true },
        { device_id: "f6e5d4c3b2a1", muted: true },
      ]);
      expect((await gwCalls(page, "push.unregister")).map((r) => r.params)).toEqual([{ device_id: "f6e5d4c3b2a1" }]);
      expect(problems).toEqual([]);
    });
  });

  it("connects Slack and Linear through their dialogs and shows their error objects", async () => {
    await withPage({ storage, bridge }, async (page) => {
      await page.keyboard.press("Control+,");
      await page.getByRole("tab", { name: "Integrations" }).click();
      const linearRow = page.getByText("Linear", { exact: true }).locator("xpath=../..");
      await linearRow.getByRole("button", { name: "Connect" }).click();
      const linear = page.getByRole("dialog", { name: "Connect Linear" });
      const key = linear.getByLabel("Linear API key");
      expect(await key.getAttribute("type")).toBe("password");
      await key.fill("lin_api_bad");
      await linear.getByRole("button", { name: "Connect" }).click();
      await linear.getByRole("alert").getByText("Linear did not accept that key.").waitFor();
      await page.screenshot({ path: join(shots, "linear-error.png") });
      await key.fill("lin_api_good");
      expect(await linear.getByRole("alert").count()).toBe(0);
      await linear.getByRole("button", { name: "Connect" }).click();
      await linear.waitFor({ state: "detached" });
      await page.getByText("Connected as Ann (Acme)").waitFor();

      const slackRow = page.getByText("Slack", { exact: true }).locator("xpath=../..");
      await slackRow.getByRole("button", { name: "Connect" }).click();
      const slack = page.getByRole("dialog", { name: "Connect Slack" });
      await slack.getByLabel("Slack user token").fill("xoxp-bad");
      await slack.getByRole("button", { name: "Connect" }).first().click();
      await slack.getByRole("alert").getByText("Slack refused the token: invalid_auth.").waitFor();
      await slack.getByLabel("Slack user token").fill("xoxp-good");
      await slack.getByRole("button", { name: "Connect" }).first().click();
      await slack.getByText("Reading as ann (Acme).").waitFor();
      await page.screenshot({ path: join(shots, "slack-dialog.png") });
      await slack.getByRole("button", { name: "Done" }).click();
      await page.getByText("Connected as ann (Acme). DMs aren't set up.").waitFor();
      await slackRow.getByRole("button", { name: "Finish setup" }).waitFor();
      const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
      expect(stored).not.toContain("xoxp-good");
      expect(stored).not.toContain("lin_api_good");
      expect(await calls(page, "slack_connect")).toEqual([{ token: "xoxp-bad" }, { token: "xoxp-good" }]);
    });
  });
  it("installs a catalog skill on every agent, shares and removes skills, and adds an MCP server without keeping its secrets", async () => {
    await withPage({ storage, bridge: { machines: {}, screens: {}, options: {} } }, async (page, problems) => {
      await machineUp(page);
      await page.keyboard.press("Control+,");
      await page.getByRole("tab", { name: "General", selected: true }).waitFor();
      await page.keyboard.press("Control+s");
      const skills = page.getByRole("region", { name: "Skills" });
      await skills.getByText("None yet. Pick some from Popular below.").waitFor();
      const agents = page.getByRole("region", { name: "In your agents" });
      await agents.getByText("Echo").waitFor();
      expect(await agents.getByRole("button", { name: "Share web with every agent" }).count()).toBe(0);
      await agents.getByRole("button", { name: "Share notes with every agent" }).waitFor();

      const popular = page.getByRole("region", { name: "Popular" });
      await popular.getByRole("combobox", { name: "Publisher" }).selectOption("Trail of Bits");
      await popular.getByRole("button", { name: "Install semgrep" }).click();
      await popular.getByRole("img", { name: "Installed" }).or(popular.getByLabel("Installed")).first().waitFor();
      await skills.getByText("semgrep", { exact: true }).waitFor();
      expect((await gwCalls(page, "skills.fetch")).map((r) => r.params)).toEqual([
        { source: "https://github.com/trailofbits/skills/tree/main/plugins/static-analysis/skills/semgrep" },
      ]);
      expect((await gwCalls(page, "skills.install")).map((r) => r.params)).toEqual([{ job_id: "f1", paths: ["/tmp/semgrep"] }]);
      await page.screenshot({ path: join(shots, "options-skills.png") });

      await skills.getByRole("button", { name: "Remove" }).click();
      const ask = page.getByRole("alertdialog", { name: "Remove semgrep?" });
      await ask.getByText("From every agent on every machine. Offline machines follow when they reconnect.").waitFor();
      await ask.getByRole("button", { name: "Remove" }).click();
      await skills.getByText("None yet. Pick some from Popular below.").waitFor();

      const servers = page.getByRole("region", { name: "MCP servers" });
      await servers.getByText("None yet.").waitFor();
      await servers.getByRole("button", { name: "Add server" }).click();
      const dialog = page.getByRole("dialog", { name: "Add an MCP server" });
      const add = dialog.getByRole("button", { name: "Add", exact: true });
      await dialog.getByLabel("Server name").fill("-github");
      await dialog.getByLabel("Command", { exact: true }).fill("npx -y @modelcontextprotocol/server-github");
      expect(await add.isDisabled()).toBe(true);
      await dialog.getByLabel("Server name").fill("github");
      await dialog.getByLabel("Environment").fill("GITHUB_TOKEN=ghp_top_secret\n=skipped");
      expect(await dialog.getByLabel("Environment").getAttribute("data-masked")).toBe("");
      expect(await dialog.getByRole("checkbox", { name: "Echo" }).isChecked()).toBe(true);
      await page.screenshot({ path: join(shots, "options-mcp-add.png") });
      await add.click();
      await dialog.waitFor({ state: "detached" });
      expect((await gwCalls(page, "skills.mcp_add")).map((r) => ({ ...r.params, updated_at: 0 }))).toEqual([
        {
          name: "github",
          server: { transport: "stdio", command: "npx", args: ["-y", "@modelcontextprotocol/server-github"], env: { GITHUB_TOKEN: "ghp_top_secret" }, url: null, headers: {} },
          agents: ["echo"],
          updated_at: 0,
        },
      ]);
      const chip = servers.getByRole("button", { name: "Echo: In its config" });
      expect(await chip.getAttribute("aria-pressed")).toBe("true");
      await chip.click();
      await servers.getByRole("button", { name: "Echo: Not in its config" }).waitFor();
      expect((await gwCalls(page, "skills.mcp_link")).map((r) => r.params)).toEqual([{ name: "github", agent: "echo", on: false }]);
      // The token went out in its one request and is kept nowhere the page stores.
      await page.evaluate(() => window.dispatchEvent(new Event("pagehide")));
      expect(await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }))).not.toContain("ghp_top_secret");
      expect(problems).toEqual([]);
    });
  });

  it("changes collaboration settings, asks before global access, and rolls back a refused change", async () => {
    await withPage({ storage, bridge: { machines: {}, screens: {}, options: {} } }, async (page) => {
      await machineUp(page);
      await page.keyboard.press("Control+,");
      await page.getByRole("tab", { name: "General", selected: true }).waitFor();
      await page.keyboard.press("Control+d");
      const section = page.getByRole("region", { name: "Collaboration" });
      await section.getByText("On this machine", { exact: true }).waitFor();
      const global = section.getByRole("switch", { name: "Agents reach any chat" });
      await page.waitForFunction(() => !document.querySelector("[role=switch][aria-label='Agents reach any chat']")?.hasAttribute("disabled"));
      await global.click();
      const group = section.getByRole("group", { name: "Turn on global access" });
      await group.getByText("Agents in any chat can find, read and message every chat on this machine and linked machines. Approvals don’t change.").waitFor();
      expect(await gwCalls(page, "collab.set_settings")).toEqual([]);
      await group.getByRole("button", { name: "Turn on" }).click();
      await page.waitForFunction(() => document.querySelector("[role=switch][aria-label='Agents reach any chat']")?.getAttribute("aria-checked") === "true");
      await global.click();
      await page.waitForFunction(() => document.querySelector("[role=switch][aria-label='Agents reach any chat']")?.getAttribute("aria-checked") === "false");
      expect(await section.getByRole("group", { name: "Turn on global access" }).count()).toBe(0);
      await section.getByRole("radio", { name: "Own worktree" }).click();
      await section.getByRole("radio", { name: "Auto" }).click();
      await section.getByText("Their commands run without asking.").waitFor();
      const max = section.getByRole("combobox", { name: "Agent-started chats at once" });
      await max.selectOption("13");
      await page.getByText("Couldn’t save: 13 is unlucky").waitFor();
      expect(await max.inputValue()).toBe("8");
      expect(await section.getByRole("radio", { name: "Own worktree" }).getAttribute("aria-checked")).toBe("true");
      const sent = (await gwCalls(page, "collab.set_settings")).map((r) => r.params.settings);
      expect(sent).toEqual([
        { enabled: true, global_access: true, max_children: 8, default_workspace: "shared", external: "ask" },
        { enabled: true, global_access: false, max_children: 8, default_workspace: "shared", external: "ask" },
        { enabled: true, global_access: false, max_children: 8, default_workspace: "worktree", external: "ask" },
        { enabled: true, global_access: false, max_children: 8, default_workspace: "worktree", external: "auto" },
        { enabled: true, global_access: false, max_children: 13, default_workspace: "worktree", external: "auto" },
      ]);
      // With only this machine there is nothing to link.
      expect(await page.getByRole("region", { name: "Linked machines" }).count()).toBe(0);
      await page.screenshot({ path: join(shots, "options-collaboration.png") });
    });
  });
});
