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
      await screen.getByRole("combobox", { name: "Model" }).selectOption("m2");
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
});
