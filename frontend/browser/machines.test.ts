import { beforeAll, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { browserSuite } from "./harness";

const { withPage, calls } = browserSuite();
const shots = resolve(import.meta.dirname, "..", "test-results");
beforeAll(() => mkdirSync(shots, { recursive: true }));

type Fake = { callsOf(c: string): unknown[]; gateway: { requests(m?: string): unknown[] } };
const gwCalls = (page: Page, method: string) =>
  page.evaluate((m) => (window as unknown as { __fakeBridge: Fake }).__fakeBridge.gateway.requests(m), method);

const pairing = (payload: unknown) =>
  "palvenorp2p1:" + Buffer.from(JSON.stringify(payload)).toString("base64url");

describe("machines, setup and account in Chromium", () => {
  it("runs the first setup to a connected machine, connecting this computer on its own as well", async () => {
    const skills = { local: {
      skills: [{ name: "fmt", description: "Formats code", hash: "h", updated_at: 1 }],
      targets: [{ dir: "/home/u/.claude/skills", agents: ["echo"] }],
      unmanaged: [{ name: "notes", description: "Meeting notes", dir: "/home/u/.claude/skills" }],
    } };
    await withPage({ storage: {}, bridge: { machines: { skills } } }, async (page, problems) => {
      await page.getByRole("heading", { name: "Where should your agents run?" }).waitFor();
      await page.screenshot({ path: join(shots, "wizard-choose.png") });
      // Once the host list has answered, the registry connects this computer while setup is on screen.
      await page.waitForFunction(() => (window as unknown as { __fakeBridge: Fake }).__fakeBridge.callsOf("host_connect").length >= 1);
      expect(await calls(page, "host_connect")).toEqual([{ hostId: "local" }]);
      await page.getByRole("button", { name: "Use this machine" }).click();
      await page.getByRole("heading", { name: "Agents on This machine" }).waitFor();
      await page.getByText("1 agent ready").waitFor();
      expect(await calls(page, "host_connect")).toEqual([{ hostId: "local" }, { hostId: "local" }]);
      expect(await gwCalls(page, "hello")).toEqual([expect.objectContaining({ hostId: "local", params: { protocol: 1, client_version: "0.1.1" } })]);
      const nav = page.getByRole("navigation", { name: "Setup progress" });
      await nav.getByText("gateway 0.4.2").waitFor();
      await nav.getByText("1 of 2 installed").waitFor();
      const summary = page.getByRole("region", { name: "Skills" });
      await summary.getByText("More in Options → Skills").waitFor();
      expect(await summary.getByText("fmt", { exact: true }).getAttribute("title")).toBe("Formats code");
      expect(await summary.getByText("notes", { exact: true }).getAttribute("title")).toBe("In /home/u/.claude/skills\nMeeting notes");
      await summary.getByText("Echo", { exact: true }).waitFor();
      await page.screenshot({ path: join(shots, "wizard-agents.png") });
      await page.getByRole("button", { name: "Finish setup" }).click();
      await page.getByRole("region", { name: "New chat" }).waitFor();
      expect(await page.evaluate(() => localStorage.getItem("gw.onboarded"))).toBe("true");
      await page.getByText("This machine · connected").waitFor();
      expect(problems).toEqual([]);
    });
  });

  it("gives the focus back to the finishing button when its confirmation is cancelled, and keeps its footer inside a narrow window", async () => {
    // The only agent needs signing in, so finishing asks first.
    const runtimes = { "*": [{ vantrel: "claude", label: "Claude Code", installed: true, auth: "no", version: "2.1.0" }] };
    await withPage({ storage: {}, bridge: { machines: { runtimes } } }, async (page) => {
      await page.getByRole("button", { name: "Use this machine" }).click();
      const finish = page.getByRole("button", { name: "Finish without signing in" });
      await finish.focus();
      await finish.press("Enter");
      const ask = page.getByRole("dialog", { name: "Finish without signing in?" });
      await ask.waitFor();
      await page.screenshot({ path: join(shots, "wizard-finish-confirm.png") });
      await ask.getByRole("button", { name: "Cancel" }).click();
      await ask.waitFor({ state: "detached" });
      await expect.poll(() => finish.evaluate((el) => el === document.activeElement)).toBe(true);
      // On a narrow window the footer's three buttons wrap instead of running off its edge.
      await page.setViewportSize({ width: 500, height: 800 });
      await expect
        .poll(() => page.locator(".cx-w-foot button").evaluateAll((buttons) => buttons.filter((b) => b.getBoundingClientRect().right > window.innerWidth).length))
        .toBe(0);
      await page.screenshot({ path: join(shots, "wizard-footer-500.png") });
    });
  });

  it("leaves the first setup for the machines tab without finishing it, and connects this computer at every start", async () => {
    await withPage({ storage: {}, bridge: { machines: {} } }, async (page) => {
      await page.getByRole("heading", { name: "Where should your agents run?" }).waitFor();
      await page.getByRole("button", { name: "All machines" }).click();
      await page.locator("#fleet-card-local").getByText("connected", { exact: true }).waitFor();
      expect(await page.evaluate(() => localStorage.getItem("gw.onboarded"))).toBeNull();
      await page.reload();
      await page.getByRole("heading", { name: "Where should your agents run?" }).waitFor();
      await page.waitForFunction(() => (window as unknown as { __fakeBridge: Fake }).__fakeBridge.callsOf("host_connect").length >= 1);
      expect(await calls(page, "host_connect")).toEqual([{ hostId: "local" }]);
    });
  });

  it("lists the wizard's agents with inline sign-in and the ones available to install", async () => {
    const runtimes = { "*": [
      { vantrel: "echo", label: "Echo", installed: true, auth: "yes", version: "1.0.0" },
      { vantrel: "claude", label: "Claude Code", installed: true, auth: "no", version: "2.1.0", auth_methods: [
        { id: "key", kind: "paste", label: "API key", secret_label: "sk-ant-…" },
        { id: "device", kind: "login", label: "Claude account", command: "claude login" },
      ] },
      { vantrel: "codex", label: "Codex", installed: false },
      { vantrel: "amp", label: "Amp", installed: false, undetermined: true, detail: "npm timed out" },
    ] };
    await withPage({ storage: {}, bridge: { machines: { runtimes } } }, async (page) => {
      await page.getByRole("button", { name: "Use this machine" }).click();
      const installed = page.getByRole("list", { name: "Installed agents" });
      await installed.getByText("needs sign-in").waitFor();
      await installed.getByText("signed in", { exact: true }).waitFor();
      await installed.getByRole("button", { name: "Sign in" }).click();
      const panel = page.getByRole("group", { name: "Sign in to Claude Code" });
      // Opening the panel starts its first login method, listed first, once.
      await panel.getByText("Open https://example.com/device and enter WXYZ-1234").waitFor();
      await panel.getByText("Waiting for sign-in…").waitFor();
      expect((await gwCalls(page, "vantrel.auth_login")).map((r) => (r as { params: unknown }).params)).toEqual([{ vantrel: "claude" }]);
      expect(await panel.locator(".cx-account-form").first().textContent()).toContain("Claude account");
      await panel.getByPlaceholder("sk-ant-…").fill("sk-secret");
      await panel.getByRole("button", { name: "Save to machine" }).click();
      await panel.getByText("✓ Key stored on the machine").waitFor();
      expect((await gwCalls(page, "vantrel.auth_set")).map((r) => (r as { params: unknown }).params)).toEqual([{ vantrel: "claude", method: "key", secret: "sk-secret" }]);
      await page.getByText("Available to install").click();
      const available = page.getByRole("list", { name: "Available to install" });
      expect(await available.getByRole("button", { name: "Couldn't detect — Re-check" }).getAttribute("title")).toBe("npm timed out");
      await available.getByText("not installed").waitFor();
      await page.screenshot({ path: join(shots, "wizard-agent-list.png") });
      await available.getByRole("button", { name: "Install" }).click();
      await page.getByRole("list", { name: "Installing" }).getByText("Codex").waitFor();
      expect((await gwCalls(page, "vantrel.install")).map((r) => (r as { params: unknown }).params)).toEqual([{ vantrel: "codex" }]);
    });
  });

  it("shows an install still running on the gateway on the Agents tab, outside the folded list", async () => {
    const runtimes = { "*": [
      { vantrel: "echo", label: "Echo", installed: true, auth: "yes", version: "1.0.0" },
      { vantrel: "codex", label: "Codex", installed: false },
      { vantrel: "amp", label: "Amp", installed: false },
    ] };
    await withPage({ bridge: { machines: { runtimes, runningInstalls: ["codex"] } } }, async (page) => {
      await openMachines(page);
      await page.getByRole("tab", { name: "Agents" }).click();
      const card = page.getByRole("group", { name: "This machine" });
      await card.getByText("Available to install (1)").waitFor();
      const codex = card.getByRole("row", { name: "Codex" });
      await codex.getByText("install codex").waitFor();
      expect(await codex.isVisible()).toBe(true);
      expect(await card.getByRole("row", { name: "Amp" }).isVisible()).toBe(false);
    });
  });

  it("shows the pairing form's errors and connects a pasted machine over the relay", async () => {
    await withPage({ storage: {}, bridge: { machines: {} } }, async (page) => {
      const form = page.getByRole("form", { name: "Pair a machine" });
      const text = form.getByLabel("Pairing string");
      const connect = form.getByRole("button", { name: "Connect" });
      expect(await connect.isDisabled()).toBe(true);
      for (const [typed, error] of <Array<[string, string]>>[
        ["gw p2p output", "Paste the whole pairing string `gw p2p` prints (starts with palvenorp2p1:)."],
        ["palvenorp2p1:!!!", "That doesn't look like a valid pairing string."],
        [pairing({ id: "abc", relays: [] }), "That doesn't look like a valid pairing string."],
      ]) {
        await text.fill(typed);
        await connect.click();
        await form.getByRole("alert").getByText(error, { exact: true }).waitFor();
      }
      await text.fill("x");
      expect(await form.getByRole("alert").count()).toBe(0);
      await text.fill(pairing({ id: "e0a1b2c3d4e5f60718293a4b", relays: ["https://relay.example"], token: "tok" }));
      expect(await form.getByLabel(/Label/).getAttribute("placeholder")).toBe("e0a1b2c3d4…");
      await connect.click();
      await page.getByRole("heading", { name: "Agents on e0a1b2c3d4…" }).waitFor();
      expect(await calls(page, "pairing_save")).toEqual([{ hostId: "p2p:e0a1b2c3d4e5f60718293a4b", pairing: expect.stringMatching(/^palvenorp2p1:/) }]);
      expect(await calls(page, "gw_connect_p2p")).toEqual([{ hostId: "p2p:e0a1b2c3d4e5f60718293a4b" }]);
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("gw.gateways") ?? "[]"));
      expect(stored).toEqual([expect.objectContaining({ id: "p2p:e0a1b2c3d4e5f60718293a4b", label: "e0a1b2c3d4…", addr: "e0a1b2c3d4e5f60718293a4b" })]);
    });
  });

  it("connects this machine on its own after setup and shows it connected on the machines screen", async () => {
    await withPage({ bridge: { machines: {} } }, async (page, problems) => {
      await openMachines(page);
      const card = page.locator("#fleet-card-local");
      await card.getByText("connected", { exact: true }).waitFor();
      await card.getByText("This machine").waitFor();
      await card.getByText("1 agent").waitFor();
      await page.screenshot({ path: join(shots, "machines.png") });
      expect(await calls(page, "host_connect")).toEqual([{ hostId: "local" }]);
      expect(problems).toEqual([]);
    });
  });

  it("offers Fix for a gateway that is incompatible", async () => {
    await withPage({ bridge: { machines: { gatewayVersion: "0.0.9", expectedVersion: "0.4.2", compatState: "incompatible" } } }, async (page) => {
      const alert = page.getByRole("alert").filter({ hasText: "is incompatible with this app" });
      await alert.getByText("This machine is incompatible with this app (gateway 0.0.9 · app expects 0.4.2). Chats on it are blocked.").waitFor();
      await alert.getByRole("button", { name: "Fix" }).click();
      await page.getByRole("region", { name: "Options" }).waitFor();
      await page.locator("#fleet-card-local").getByText("Gateway incompatible").waitFor();
    });
  });

  it("offers a paired machine's automatic update once", async () => {
    const saved = JSON.stringify([{ id: "p2p:peer", label: "Peer", addr: "peer" }]);
    await withPage(
      { storage: { "gw.onboarded": "true", "gw.gateways": saved }, bridge: { machines: { gatewayVersion: "0.3.0", expectedVersion: "0.4.2", compatState: "outdated" } } },
      async (page) => {
        await page.waitForFunction(() => (window as unknown as { __fakeBridge: Fake }).__fakeBridge.callsOf("gateway_push_gw").length === 1);
        await page.evaluate(() => {
          const b = (window as unknown as { __fakeBridge: { pushGatewayBatch(i: unknown[]): void } }).__fakeBridge;
          const compat = { state: "outdated", gateway_version: "0.3.0", expected_gw_version: "0.4.2", local_platform: "linux-x64", gateway_platform: "linux-x64" };
          b.pushGatewayBatch([{ host_id: "p2p:peer", method: "gateway.compat", params: compat }]);
        });
        await page.waitForFunction(() => (window as unknown as { __fakeBridge: Fake }).__fakeBridge.gateway.requests("gateway.update_status").length >= 1);
        await page.keyboard.press("Control+,");
        await page.getByRole("tab", { name: "Machines" }).click();
        await page.locator("#fleet-card-p2p\\:peer").getByText("connected", { exact: true }).waitFor();
        expect(await calls(page, "gateway_push_gw")).toEqual([{ hostId: "p2p:peer", whenIdle: true, allowDowngrade: false }]);
        expect((await gwCalls(page, "gateway.update_status")).length).toBe(1);
        // This computer's gateway is never updated behind the user's back.
        expect((await gwCalls(page, "gateway.update_status")).every((r) => (r as { hostId: string }).hostId === "p2p:peer")).toBe(true);
      },
    );
  });

  it("shows agent usage rings in the status bar with reset times in the tooltip", async () => {
    const runtimes = { "*": [
      { vantrel: "echo", label: "Echo", installed: true, auth: "yes" },
      { vantrel: "claude", label: "Claude Code", installed: true, auth: "yes" },
      { vantrel: "codex", label: "Codex", installed: true, auth: "yes" },
    ] };
    const usage = {
      echo: { usage: { session_used_pct: 42, session_resets_in_ms: 90 * 60_000 + 30_000, weekly_used_pct: 91.2 } },
      claude: { usage: null, detail: "Sign in to see usage" },
    };
    const storage = { "gw.onboarded": "true", "gw.settings": JSON.stringify({ statusBarAgents: { order: [], hidden: ["codex"] } }) };
    await withPage({ storage, bridge: { machines: { runtimes, usage } } }, async (page, problems) => {
      const bar = page.getByRole("group", { name: "Agent usage" });
      const echo = bar.getByRole("button", { name: "Echo usage" });
      await echo.getByText("42%").waitFor();
      await echo.getByText("91%").waitFor();
      expect(await echo.locator("[data-window=weekly] > span[data-red]").count()).toBe(1);
      expect(await echo.locator("[data-window=session] [data-red]").count()).toBe(0);
      await bar.getByRole("button", { name: "Claude Code usage" }).getByText("no usage").waitFor();
      expect(await bar.getByRole("button", { name: "Codex usage" }).count()).toBe(0);
      await echo.hover();
      const tip = page.getByRole("tooltip");
      await tip.getByText("5 hours 42% used · resets in 1h 30m").waitFor();
      await tip.getByText("Weekly 91% used").waitFor();
      await tip.getByText("Checked just now").waitFor();
      await page.screenshot({ path: join(shots, "usage-meter.png") });
      await echo.click();
      await page.getByRole("region", { name: "Options" }).waitFor();
      expect(problems).toEqual([]);
    });
  });

  it("orders and hides the status bar's agents from Options", async () => {
    const runtimes = { "*": [
      { vantrel: "echo", label: "Echo", installed: true, auth: "yes" },
      { vantrel: "claude", label: "Claude Code", installed: true, auth: "yes" },
    ] };
    await withPage({ bridge: { machines: { runtimes } } }, async (page) => {
      const bar = page.getByRole("group", { name: "Agent usage" });
      await bar.getByRole("button", { name: "Echo usage" }).waitFor();
      await page.keyboard.press("Control+,");
      await page.getByRole("tab", { name: "Agents" }).click();
      const list = page.getByRole("list", { name: "Status bar agents" });
      await list.getByText("Claude Code").waitFor();
      expect(await list.locator(".cx-m-sb-name").allTextContents()).toEqual(["Claude Code", "Echo"]);
      await list.getByRole("button", { name: "Move Echo up" }).click();
      expect(await list.locator(".cx-m-sb-name").allTextContents()).toEqual(["Echo", "Claude Code"]);
      expect(await bar.getByRole("button").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")))).toEqual(["Echo usage", "Claude Code usage"]);
      await list.getByRole("switch", { name: "Show Echo in status bar" }).click();
      await bar.getByRole("button", { name: "Echo usage" }).waitFor({ state: "detached" });
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("gw.settings") ?? "{}").statusBarAgents);
      expect(stored).toEqual({ order: ["echo", "claude"], hidden: ["echo"] });
      await page.screenshot({ path: join(shots, "status-bar-settings.png") });
    });
  });

  it("lines the Agents tab's usage cells up under the windows its signed-in agents report", async () => {
    const runtimes = { "*": [
      { vantrel: "echo", label: "Echo", installed: true, auth: "yes", subscription_url: "https://echo.invalid/plan" },
      { vantrel: "claude", label: "Claude Code", installed: true, auth: "yes" },
      { vantrel: "codex", label: "Codex", installed: true, auth: "no" },
    ] };
    const usage = {
      echo: { usage: { session_used_pct: 42, session_resets_in_ms: 90 * 60_000, weekly_used_pct: 91 } },
      claude: { usage: { weekly_used_pct: 12 } },
      codex: { usage: { monthly_used_pct: 50 } },
    };
    for (const width of [1280, 500]) {
      await withPage({ viewport: { width, height: 800 }, bridge: { machines: { runtimes, usage } } }, async (page) => {
        await page.keyboard.press("Control+,");
        await page.getByRole("tab", { name: "Agents" }).click();
        const table = page.getByRole("table", { name: "Agents on This machine" });
        await table.getByRole("row", { name: "Echo" }).getByText("42%").waitFor();
        await table.getByRole("row", { name: "Claude Code" }).getByText("12%").waitFor();
        // Codex is not signed in: its monthly figure brings no column.
        expect(await table.getByRole("columnheader").allTextContents()).toEqual(["", "", "5 hours", "Weekly", ""]);
        const left = (l: ReturnType<typeof page.locator>) => l.evaluate((e) => Math.round(e.getBoundingClientRect().left));
        const weekly = await left(table.getByRole("columnheader", { name: "Weekly" }));
        expect(await left(table.getByRole("row", { name: "Echo" }).locator(".cx-agent-win").nth(1))).toBe(weekly);
        expect(await left(table.getByRole("row", { name: "Claude Code" }).locator(".cx-agent-win").nth(1))).toBe(weekly);
        const box = await table.boundingBox();
        // Every row's actions stay inside the card, on a narrow window too.
        const ends = await table.locator(".cx-agent-row > *:last-child").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().right));
        expect(ends.every((r) => r <= (box?.x ?? 0) + (box?.width ?? 0) + 0.5)).toBe(true);
        await table.scrollIntoViewIfNeeded();
        await page.screenshot({ path: join(shots, `agents-usage-columns-${width}.png`) });
      });
    }
  });

  it("offers a downloaded client update once, and Later puts that version off", async () => {
    await withPage({ storage: { "gw.onboarded": "true" }, bridge: { machines: { appUpdate: { version: "0.2.0", restartFails: true } } } }, async (page) => {
      const banner = page.getByRole("status").filter({ hasText: "Update ready (v0.2.0)" });
      await banner.waitFor();
      expect(await calls(page, "plugin:updater|check")).toHaveLength(1);
      expect(await calls(page, "plugin:resources|close")).toEqual([{ rid: 7 }]);
      await banner.getByRole("button", { name: "Restart to update" }).click();
      await page.getByText("Couldn't restart — quit and reopen Palvenor to finish updating").waitFor();
      await banner.getByRole("button", { name: "Later" }).click();
      await banner.waitFor({ state: "detached" });
    });
  });

  it("refuses to sync a machine of another platform and shows the failed run's log", async () => {
    const localFailure = { trigger: "update", at_ms: Date.now() - 60_000, log_path: "/data/logs/gw-update.log", log_tail: ["fetching 0.4.2", "", "checksum mismatch"] };
    await withPage({ bridge: { machines: { gatewayPlatform: "linux-arm64", localFailure } } }, async (page) => {
      await openMachines(page);
      const card = page.locator("#fleet-card-local");
      await card.getByText("connected", { exact: true }).waitFor();
      const log = card.getByRole("group", { name: "Run log" });
      await log.getByText("Gateway update failed — Palvenor kept the previous version. (no exit code)").waitFor();
      expect(await log.locator("pre").textContent()).toBe("fetching 0.4.2\nchecksum mismatch");
      await log.getByText("Full log: /data/logs/gw-update.log").waitFor();
      const sync = card.getByRole("button", { name: "Sync version" });
      expect(await sync.getAttribute("title")).toBe("Install this app’s gateway (0.4.2) on this machine again");
      await sync.click();
      await card.getByRole("button", { name: "Reinstall same build?" }).click();
      await card.getByText("This app’s gateway is built for linux-x64; that machine is linux-arm64.").waitFor();
      await page.screenshot({ path: join(shots, "machines-sync-runlog.png") });
      expect(await calls(page, "gateway_push_gw")).toEqual([]);
      await log.getByRole("button", { name: "Dismiss" }).click();
      await log.waitFor({ state: "detached" });
    });
  });

  it("keeps a machine awake by choice and asks to sign in for a relay machine", async () => {
    const saved = JSON.stringify([{ id: "p2p:peer", label: "Peer", addr: "peer" }]);
    await withPage({ storage: { "gw.onboarded": "true", "gw.gateways": saved }, bridge: { machines: { relayNeedsSignIn: true } } }, async (page) => {
      await openMachines(page);
      const card = page.locator("#fleet-card-local");
      await card.getByText("Keeps awake while agents run · Sleeps if the lid closes").waitFor();
      await card.getByRole("radiogroup", { name: "Keep awake" }).getByRole("radio", { name: "Always" }).click();
      await card.getByText("Keeping awake · Sleeps if the lid closes").waitFor();
      expect((await gwCalls(page, "system.set_keep_awake")).map((r) => (r as { params: unknown }).params)).toEqual([{ mode: "always" }]);
      const peer = page.locator("#fleet-card-p2p\\:peer");
      await peer.getByText("Sign in to connect").waitFor();
      await peer.getByRole("button", { name: "Sign in" }).waitFor();
      expect(await page.locator("#fleet-card-local").getByText("Sign in to connect").count()).toBe(0);
      await page.screenshot({ path: join(shots, "machines-keepawake-signin.png") });
    });
  });

  it("removes a paired machine from its menu with Undo, and opens the menu as a sheet on a narrow screen", async () => {
    const saved = JSON.stringify([{ id: "p2p:peer", label: "Peer", addr: "peer" }]);
    await withPage({ storage: { "gw.onboarded": "true", "gw.gateways": saved }, bridge: { machines: {} } }, async (page) => {
      await openMachines(page);
      const card = page.locator("#fleet-card-p2p\\:peer");
      await card.getByText("connected", { exact: true }).waitFor();
      await card.getByRole("button", { name: "Peer options" }).click();
      const menu = page.getByRole("menu");
      expect(await menu.getByRole("menuitem").allTextContents()).toEqual(["Run setup again", "Remove…"]);
      expect(await menu.getAttribute("data-cx-sheet")).toBeNull();
      await menu.getByRole("menuitem", { name: "Remove…" }).click();
      await card.getByRole("button", { name: "Remove", exact: true }).click();
      const notice = page.getByText("Forgot Peer");
      await notice.waitFor();
      await card.waitFor({ state: "detached" });
      await page.getByRole("button", { name: "Undo" }).click();
      await page.locator("#fleet-card-p2p\\:peer").waitFor();
      expect(await calls(page, "host_forget")).toEqual([]);

      await page.setViewportSize({ width: 420, height: 760 });
      await page.locator("#fleet-card-p2p\\:peer").getByRole("button", { name: "Peer options" }).click();
      const sheet = page.getByRole("menu");
      expect(await sheet.getAttribute("data-cx-sheet")).toBe("");
      expect(await sheet.getByRole("menuitem").allTextContents()).toEqual(["Run setup again", "Remove…", "Cancel"]);
      await page.screenshot({ path: join(shots, "machine-menu-sheet.png") });
      await sheet.getByRole("menuitem", { name: "Cancel" }).click();
      await sheet.waitFor({ state: "detached" });
    });
  });

  it("signs in with a device code, counts down and cancels", async () => {
    const signIn = { user_code: "BCDF-GHJK", verification_url: "https://palvenor.example/device?code=1", expires_in_ms: 125_000 };
    await withPage({ bridge: { machines: { signIn } } }, async (page) => {
      await openAccount(page);
      // The account view's own button (the sidebar's foot has a "Sign in" too).
      await page.getByRole("main").getByRole("button", { name: "Sign in" }).click();
      await page.getByLabel("Sign-in code").getByText("BCDF-GHJK").waitFor();
      await page.getByText("Confirm this code at palvenor.example/device").waitFor();
      await page.getByText(/^Expires in 2:0\d$/).waitFor();
      expect(await calls(page, "plugin:opener|open_url")).toEqual([{ url: "https://palvenor.example/device?code=1" }]);
      await page.screenshot({ path: join(shots, "account-signing-in.png") });
      await page.getByRole("button", { name: "Cancel" }).click();
      await page.getByText("Not signed in").waitFor();
      expect(await calls(page, "account_sign_in_cancel")).toHaveLength(1);
    });
  });

  it("saves server settings, sending a value equal to its fallback as the default", async () => {
    const backend = { site: "https://own.example", relay: "https://relay.own.example", source: "saved", siteFallback: "https://palvenor.example", relayFallback: "https://relay.palvenor.example" };
    await withPage({ bridge: { machines: { backend } } }, async (page) => {
      await openAccount(page);
      await page.getByText("own.example", { exact: true }).waitFor();
      await page.getByRole("button", { name: "Change" }).click();
      const dialog = page.getByRole("dialog", { name: "Server" });
      await dialog.getByLabel("Site URL").fill("https://palvenor.example/");
      await dialog.getByLabel("Relay URL").fill("https://r1.example/, https://r2.example");
      await page.screenshot({ path: join(shots, "server-dialog.png") });
      await dialog.getByRole("button", { name: "Save" }).click();
      await dialog.waitFor({ state: "detached" });
      expect(await calls(page, "backend_config_set")).toEqual([{ siteOrigin: null, relayUrl: "https://r1.example/, https://r2.example" }]);
      await page.getByText("palvenor.example · relay r1.example, r2.example").waitFor();
    });
  });
});

async function openMachines(page: Page) {
  // The shortcut is bound once the application has drawn its frame; a key pressed before that
  // is lost.
  await page.getByRole("navigation", { name: "Sidebar" }).waitFor();
  await page.keyboard.press("Control+,");
  await page.getByRole("tab", { name: "Machines" }).click();
}

async function openAccount(page: Page) {
  // The Account view is opened through the page's stored history, as a reload restores it.
  await page.evaluate(() => {
    sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "new" }, { kind: "account" }], index: 1 }));
  });
  await page.reload();
  await page.getByRole("heading", { name: "Account", level: 2 }).waitFor();
}
