// The phone's start screen in Chromium, on the phone road: a phone's user agent in the shell,
// with nothing paired. Screenshots at a phone's width and a wide one, in both themes.
import { beforeAll, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { browserSuite } from "./harness";

const { withPage, calls } = browserSuite();
const shots = resolve(import.meta.dirname, "..", "test-results");
beforeAll(() => mkdirSync(shots, { recursive: true }));

const phone = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36";
const road = (o: { viewport?: { width: number; height: number }; colorScheme?: "light" | "dark" } = {}) => ({
  userAgent: phone,
  touch: true,
  viewport: o.viewport ?? { width: 500, height: 800 },
  colorScheme: o.colorScheme ?? "light",
  storage: {},
});

const signedIn = { state: "signed_in", site_origin: "https://site.invalid", user: { name: "Ada", email: "ada.lovelace@analytical-engine.example.org", email_verified: true } };
const machine = (id: string, o: Record<string, unknown> = {}) => ({ id, host_id: `p2p:${id}`, label: id, relays: ["https://relay.invalid"], online: true, last_seen_at_ms: null, ...o });

type Fake = { handle(c: string, h: (a: unknown) => unknown): void; hold(c: string): { release(): void } };

/** Answers `account_machines` with `machines` from the page's first call on. */
const accountMachines = (machines: unknown[]) => async (page: Page) => {
  await page.addInitScript((list) => {
    (window as unknown as { __fakeBridge: Fake }).__fakeBridge.handle("account_machines", () => ({ machines: list, fetched_at_ms: Date.now(), local_endpoint_id: null }));
  }, machines);
};

const pairing = (payload: unknown) => "palvenorp2p1:" + Buffer.from(JSON.stringify(payload)).toString("base64url");
const focused = (page: Page) => page.evaluate(() => document.activeElement?.textContent ?? document.activeElement?.tagName ?? "");

describe("the phone start screen", () => {
  it("signs in from the start screen, and pairs a machine by its string into a new chat", async () => {
    const bridge = { road: "android", machines: { account: { state: "signed_out", reason: "You signed out on another device." }, signIn: { user_code: "WXYZ-2345", verification_url: "https://site.invalid/device", expires_in_ms: 600_000 } } };
    await withPage({ ...road(), bridge }, async (page, problems) => {
      await page.getByRole("heading", { name: "Palvenor" }).waitFor();
      await page.getByText("Sign in to reach your machines.").waitFor();
      await page.getByText("You signed out on another device.").waitFor();
      await page.screenshot({ path: join(shots, "phone-sign-in.png") });
      await page.getByRole("button", { name: "Sign in" }).click();
      await page.getByText("Confirm this code in the browser").waitFor();
      await page.getByLabel("Sign-in code").getByText("WXYZ-2345").waitFor();
      await page.getByText(/^Expires in \d+:\d\d$/).waitFor();
      await page.getByRole("button", { name: "Cancel" }).click();
      await page.getByText("Sign in to reach your machines.").waitFor();
      expect(await calls(page, "account_sign_in_cancel")).toHaveLength(1);

      // The pairing form, and back by Cancel to the link that opened it.
      await page.getByRole("button", { name: "Use a pairing string" }).click();
      const form = page.getByRole("form", { name: "Pair a machine" });
      await form.getByRole("heading", { name: "Connect a machine" }).waitFor();
      await page.getByText("on the machine and paste what it prints.").waitFor();
      expect(await page.evaluate(() => document.activeElement?.tagName)).toBe("TEXTAREA");
      await form.getByRole("button", { name: "Cancel" }).click();
      await page.getByText("Sign in to reach your machines.").waitFor();
      await expect.poll(() => focused(page)).toBe("Use a pairing string");

      await page.getByRole("button", { name: "Use a pairing string" }).click();
      await form.getByLabel("Pairing string").fill(pairing({ id: "abcdef0123456789abcdef", relays: ["https://relay.invalid"], token: "t" }));
      await form.getByText("Machine abcdef0123456789… via https://relay.invalid").waitFor();
      await page.screenshot({ path: join(shots, "phone-pairing.png") });
      await form.getByRole("button", { name: "Connect" }).click();
      await page.getByRole("region", { name: "New chat" }).waitFor();
      expect(await calls(page, "pairing_save")).toEqual([expect.objectContaining({ hostId: "p2p:abcdef0123456789abcdef" })]);
      expect(await calls(page, "gw_connect_p2p")).toContainEqual({ hostId: "p2p:abcdef0123456789abcdef" });
      expect(problems).toEqual([]);
    });
  });

  it("lists the account's machines after loading them, opens one into a new chat, and shows a failed opening under its machine", async () => {
    const bridge = { road: "android", machines: { account: signedIn } };
    const machines = [machine("lab"), machine("attic", { online: false, last_seen_at_ms: Date.now() - 3 * 3_600_000 }), machine("never", { online: false })];
    await withPage({ ...road(), bridge }, async (page, problems) => {
      await page.getByText("Loading machines").waitFor();
      await page.screenshot({ path: join(shots, "phone-loading-machines.png") });
      await page.evaluate(() => (window as unknown as { __heldMachines: { release(): void } }).__heldMachines.release());
      const list = page.getByRole("list", { name: "Your machines" });
      await list.getByRole("button", { name: /^Online lab$/ }).waitFor();
      await list.getByRole("button", { name: /^Offline attic Offline · seen 3 hours ago$/ }).waitFor();
      await list.getByRole("button", { name: /^Offline never Offline$/ }).waitFor();
      expect(await page.getByText("ada.lovelace@analytical-eng…").getAttribute("title")).toBe("Signed in as ada.lovelace@analytical-engine.example.org");
      expect(await list.getByRole("button", { name: /lab/ }).getAttribute("title")).toBe("Machine lab…\nhttps://relay.invalid");
      await page.getByRole("switch", { name: "Notifications" }).waitFor();
      await page.screenshot({ path: join(shots, "phone-machines.png") });

      // A relay that needs the account refuses this dial: the text stays under that machine.
      await page.evaluate(() => {
        const fake = (window as unknown as { __fakeBridge: Fake & { pushGatewayBatch(i: unknown[]): void } }).__fakeBridge;
        fake.handle("gw_connect_p2p", (a) => {
          const hostId = String((a as { hostId: string }).hostId);
          setTimeout(() => fake.pushGatewayBatch([{ host_id: hostId, method: "gateway.connection_error", params: { message: "The relay refused this machine." } }]), 0);
          return null;
        });
      });
      await list.getByRole("button", { name: /never/ }).click();
      await list.getByRole("button", { name: /never/ }).getByText("The relay refused this machine.").waitFor();
      expect(await list.getByRole("button", { name: /lab/ }).isDisabled()).toBe(false);
      expect(await page.evaluate(() => localStorage.getItem("gw.accountMachineOpened"))).toBeNull();

      // Connecting: the others wait; connected: a new chat, and the flag is kept.
      const dial = await page.evaluateHandle(() => (window as unknown as { __fakeBridge: Fake }).__fakeBridge.hold("gw_connect_p2p"));
      await page.evaluate(() => {
        const fake = (window as unknown as { __fakeBridge: Fake & { pushGatewayBatch(i: unknown[]): void; gateway: { connect(h: string): void } } }).__fakeBridge;
        fake.handle("gw_connect_p2p", (a) => {
          const hostId = String((a as { hostId: string }).hostId);
          fake.gateway.connect(hostId);
          setTimeout(() => fake.pushGatewayBatch([{ host_id: hostId, method: "gateway.connected", params: { protocol: 1, gateway_version: "0.4.2" } }]), 0);
          return null;
        });
      });
      // (The online one was dialled on its own as the list came; this one is offline.)
      await list.getByRole("button", { name: /attic/ }).click();
      await list.getByRole("button", { name: /attic/ }).getByText("Connecting…").waitFor();
      await list.getByRole("button", { name: /attic/ }).getByRole("img", { name: "Connecting" }).waitFor();
      expect(await list.getByRole("button", { name: /lab/ }).isDisabled()).toBe(true);
      await dial.evaluate((d) => d.release());
      await page.getByRole("region", { name: "New chat" }).waitFor();
      expect(await page.evaluate(() => localStorage.getItem("gw.accountMachineOpened"))).toBe("true");
      expect(problems).toEqual([]);
    }, async (page) => {
      await accountMachines(machines)(page);
      // The list's first answer waits until the test lets it through.
      await page.addInitScript(() => {
        const w = window as unknown as { __fakeBridge: Fake; __heldMachines: unknown };
        w.__heldMachines = w.__fakeBridge.hold("account_machines");
      });
    });
  });

  it("with the list loaded and empty, says how to add one, and approves a code from the card", async () => {
    const bridge = { road: "android", machines: { account: signedIn } };
    await withPage({ ...road(), bridge }, async (page, problems) => {
      await page.getByText("No machines yet. Sign in to Palvenor on one, or run gw login there.").waitFor();
      await page.getByRole("button", { name: "Use a pairing string" }).waitFor();
      await page.getByRole("button", { name: "Enter a code" }).click();
      const code = page.getByLabel("Code shown on the machine");
      await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Code shown on the machine");
      await code.pressSequentially("bcdf ghjk");
      expect(await code.inputValue()).toBe("BCDF-GHJK");
      await page.evaluate(() => (window as unknown as { __fakeBridge: Fake }).__fakeBridge.handle("account_machine_approve", () => null));
      await page.getByRole("button", { name: "Approve" }).click();
      await page.getByText("Machine added").waitFor();
      expect(await calls(page, "account_machine_approve")).toEqual([{ code: "BCDFGHJK" }]);
      await expect.poll(() => focused(page)).toBe("Enter a code");
      expect(problems).toEqual([]);
    }, accountMachines([]));
  });

  it.each([
    ["light", 500],
    ["dark", 500],
    ["light", 1280],
    ["dark", 1280],
  ] as const)("draws its cards in the %s theme at %i px", async (colorScheme, width) => {
    const bridge = { road: "android", machines: { account: signedIn } };
    await withPage({ ...road({ colorScheme, viewport: { width, height: 800 } }), bridge }, async (page) => {
      await page.getByRole("list", { name: "Your machines" }).waitFor();
      await page.screenshot({ path: join(shots, `phone-start-${colorScheme}-${width}.png`) });
      const card = await page.locator(".cx-phone-card").boundingBox();
      expect(card!.x).toBeGreaterThanOrEqual(0);
      expect(card!.x + card!.width).toBeLessThanOrEqual(width);
    }, accountMachines([machine("lab"), machine("attic", { online: false })]));
  });

  it("on the Windows road nothing of it shows: a signed-out start is the normal shell", async () => {
    await withPage({ storage: { "gw.onboarded": "true" }, bridge: { machines: { account: { state: "signed_out" } } } }, async (page) => {
      await page.getByRole("region", { name: "New chat" }).waitFor();
      expect(await page.getByText("Sign in to reach your machines.").count()).toBe(0);
    });
  });
});
