import { describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { browserSuite } from "./harness";

const { withPage, calls, origin } = browserSuite();
const shots = resolve(import.meta.dirname, "..", "test-results");
// The real window's kind of user agent: the analytics library drops events from headless ones.
const desktopUserAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15";

describe("the built page in Chromium", () => {
  it("boots under the window's policy, registers one event channel and renders the root", async () => {
    await withPage({}, async (page, problems) => {
      await page.getByText("This machine · offline").waitFor({ timeout: 10_000 });
      await page.getByRole("region", { name: "New chat" }).waitFor();
      const registered = await calls(page, "gw_events_register");
      const pageId = await page.evaluate(() => (globalThis as unknown as { __palvenorPageLoad: string }).__palvenorPageLoad);
      expect(registered).toEqual([{ channel: expect.stringMatching(/^__CHANNEL__:\d+$/), page: pageId }]);
      expect(await calls(page, "telemetry_status")).toHaveLength(1);
      const served = (await fetch(`${origin()}/`)).headers.get("content-security-policy") ?? "";
      expect(served.split("; ")).toEqual(expect.arrayContaining(["object-src 'none'", "frame-src 'none'", "img-src 'self' data: https:"]));
      expect(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--cx-font-sans"))).toContain("Inter Variable");
      mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: join(shots, "booted.png") });
      expect(problems).toEqual([]);
    });
  });

  it("delivers a gateway event batch to its subscribers in order", async () => {
    await withPage({}, async (page) => {
      await page.getByText("This machine · offline").waitFor();
      const push = (items: unknown[]) =>
        page.evaluate((b) => (window as unknown as { __fakeBridge: { pushGatewayBatch(i: unknown): void } }).__fakeBridge.pushGatewayBatch(b), items);
      await push([
        { host_id: "local", method: "gateway.connection_error", params: { message: "x", fatal: false } },
        { host_id: "local", method: "gateway.connected", params: { protocol: 1 } },
      ]);
      await page.getByText("This machine · connected").waitFor();
      await push([
        { host_id: "local", method: "gateway.health", params: { healthy: false } },
        { host_id: "local", method: "gateway.health", params: { healthy: true } },
        { host_id: "local", method: "gateway.connection_error", params: { message: "y", fatal: false } },
      ]);
      await page.getByText("This machine · offline").waitFor();
    });
  });

  it.each([
    { name: "dark appearance", appearance: "dark", scheme: "light", theme: "dark", canvas: "#1c1b19" },
    { name: "light appearance on a dark system", appearance: "light", scheme: "dark", theme: "light", canvas: "#f7f6f2" },
    { name: "system appearance on a dark system", appearance: "system", scheme: "dark", theme: "dark", canvas: "#1c1b19" },
  ] as const)("the theme follows $name", async ({ appearance, scheme, theme, canvas }) => {
    const storage = { "gw.onboarded": "true", "gw.settings": JSON.stringify({ appearance }) };
    await withPage({ storage, colorScheme: scheme }, async (page) => {
      await page.getByText("This machine · offline").waitFor();
      const got = await page.evaluate(() => ({
        theme: document.documentElement.getAttribute("data-theme"),
        canvas: getComputedStyle(document.documentElement).getPropertyValue("--cx-canvas").trim(),
        console: getComputedStyle(document.documentElement).getPropertyValue("--cx-console-text").trim(),
        background: getComputedStyle(document.body).backgroundColor,
      }));
      expect(got).toMatchObject({ theme, canvas, console: "#e8e6df" });
      if (appearance === "dark") await page.screenshot({ path: join(shots, "dark.png") });
    });
  });

  it("a control's title shows as a tooltip on visible keyboard focus, not on a click's focus", async () => {
    await withPage({}, async (page) => {
      await page.getByRole("region", { name: "New chat" }).waitFor();
      let title: string | null = null;
      for (let n = 0; n < 40 && !title; n += 1) {
        await page.keyboard.press("Tab");
        title = await page.evaluate(() => document.activeElement?.getAttribute("title") ?? null);
      }
      expect(title).not.toBeNull();
      const tip = page.getByRole("tooltip");
      await expect.poll(() => tip.innerText()).toBe(title);
      const inside = await tip.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
      });
      expect(inside).toBe(true);
      await page.keyboard.press("Escape");
      await expect.poll(() => tip.count()).toBe(0);
      // The same control clicked: its focus is not visible, so no tooltip.
      const focused = await page.evaluateHandle(() => document.activeElement as HTMLElement);
      await page.keyboard.press("Tab");
      await focused.asElement()!.click();
      await page.waitForTimeout(200);
      expect(await tip.count()).toBe(0);
    });
  });

  it("the system theme is followed while the page runs", async () => {
    await withPage({ colorScheme: "light" }, async (page) => {
      await page.getByText("This machine · offline").waitFor();
      expect(await page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe("light");
      await page.emulateMedia({ colorScheme: "dark" });
      await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");
    });
  });

  it("binds the global shortcuts", async () => {
    await withPage({}, async (page) => {
      await page.getByText("This machine · offline").waitFor();
      await page.keyboard.press("Control+/");
      const dialog = page.getByRole("dialog", { name: "Keyboard shortcuts" });
      await dialog.waitFor();
      // Held half-way through its opening animation, the box is already centred (that
      // animation's transform once replaced the centring one: the box slid in from the middle).
      const offCentre = await dialog.evaluate((box: HTMLElement) => {
        box.style.animation = "none";
        void box.offsetWidth;
        box.style.animation = "";
        const [opening] = box.getAnimations();
        if (!opening) return "no opening animation";
        opening.pause();
        opening.currentTime = 60;
        const r = box.getBoundingClientRect();
        opening.finish();
        return Math.round((r.left + r.right) / 2 - innerWidth / 2);
      });
      expect(offCentre).toBe(0);
      expect(await dialog.getByText("Machine terminal").count()).toBe(1);
      expect(await dialog.locator("tr", { hasText: "Machine terminal" }).locator("kbd").allTextContents()).toEqual(["Ctrl", "Shift", "T"]);
      const close = dialog.getByRole("button", { name: "Close" });
      expect(await close.evaluate((b) => [getComputedStyle(b).paddingLeft, getComputedStyle(b).height])).toEqual(["10px", "26px"]);
      await page.keyboard.press("Control+]");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });

      await page.keyboard.press("Control+b");
      await page.getByRole("button", { name: "Show sidebar" }).waitFor();
      expect(await page.evaluate(() => localStorage.getItem("gw.sidebarOpen"))).toBe("false");

      await page.keyboard.press("Control+Shift+N");
      await page.getByText("No recent project on a connected machine yet").waitFor();

      await page.keyboard.press("Control+,");
      await page.getByRole("region", { name: "Options" }).waitFor();
      await page.keyboard.press("Control+Shift+T");
      await page.getByRole("button", { name: "Close terminal" }).waitFor();
      // Ctrl keys typed in the terminal go to its shell: move focus out of it first.
      await page.locator(".cx-term[data-term-state=open]").waitFor();
      await page.locator(".cx-titlebar-title").click();
      await page.keyboard.press("Control+[");
      await page.getByRole("region", { name: "Options" }).waitFor();
      await page.keyboard.press("Control+]");
      await page.getByRole("button", { name: "Close terminal" }).click();
      await page.getByRole("region", { name: "Options" }).waitFor();
      const history = await page.evaluate(() => JSON.parse(sessionStorage.getItem("gw.viewHistory.v1") ?? "null"));
      expect(history).toEqual({ stack: [{ kind: "new" }, { kind: "options" }], index: 1 });

      await page.reload();
      await page.getByRole("region", { name: "Options" }).waitFor();
    });
  });

  it("once idle loads the Markdown renderer, then the code grammars", async () => {
    const renderer = /^\/assets\/renderer-[\w-]+\.js$/;
    const grammar = /^\/assets\/(python|rust|bash)-[\w-]+\.js$/;
    const fetched: string[] = [];
    const record = (page: Page) => {
      page.on("request", (r) => fetched.push(new URL(r.url()).pathname));
    };
    await withPage({}, async (page) => {
      await page.getByRole("region", { name: "New chat" }).waitFor();
      await expect.poll(() => fetched.some((u) => renderer.test(u)), { timeout: 10_000 }).toBe(true);
      await expect.poll(() => fetched.filter((u) => grammar.test(u)).length, { timeout: 10_000 }).toBeGreaterThanOrEqual(3);
    }, record);
  });

  it("on a narrow screen the sidebar is a drawer over a scrim that tapping or Escape closes", async () => {
    await withPage({ viewport: { width: 420, height: 760 } }, async (page) => {
      const sidebar = page.getByRole("navigation", { name: "Sidebar" });
      const scrim = page.getByTestId("sidebar-scrim");
      // A page that starts narrow starts with the drawer closed; the sidebar control opens it.
      await page.getByRole("button", { name: "Show sidebar" }).first().click();
      await page.getByRole("button", { name: "Hide sidebar" }).waitFor();
      // The drawer slides in: wait for it to come to rest at the left edge.
      await expect
        .poll(async () => {
          const box = await sidebar.boundingBox();
          return box && [Math.round(box.x), Math.round(box.width)];
        })
        .toEqual([0, 300]);
      expect(await sidebar.evaluate((e) => getComputedStyle(e).position)).toBe("fixed");
      await page.screenshot({ path: join(shots, "sidebar-drawer.png") });
      await page.mouse.click(400, 400);
      await sidebar.waitFor({ state: "detached" });
      await page.getByRole("button", { name: "Show sidebar" }).first().click();
      await scrim.waitFor();
      await page.keyboard.press("Escape");
      await sidebar.waitFor({ state: "detached" });
      // Closing the drawer keeps the stored choice of an open sidebar.
      expect(await page.evaluate(() => localStorage.getItem("gw.sidebarOpen"))).toBe("true");
      // Widening shows the sidebar again as stored, beside the content; narrowing hides it.
      await page.setViewportSize({ width: 1100, height: 720 });
      await sidebar.waitFor();
      expect(await scrim.evaluate((e) => getComputedStyle(e).display)).toBe("none");
      expect(await sidebar.evaluate((e) => getComputedStyle(e).position)).not.toBe("fixed");
      await page.setViewportSize({ width: 420, height: 760 });
      await sidebar.waitFor({ state: "detached" });
    });
  });

  it("shows the setup wizard on the first run and opens a new chat when it finishes", async () => {
    await withPage({ storage: {}, bridge: { machines: {} } }, async (page, problems) => {
      await page.getByRole("heading", { name: "Where should your agents run?" }).waitFor();
      const go = page.getByRole("button", { name: "Use this machine" });
      expect(await go.evaluate((b) => [getComputedStyle(b).paddingLeft, getComputedStyle(b).height, getComputedStyle(b).fontSize])).toEqual(["12px", "30px", "13px"]);
      await go.click();
      await page.getByRole("button", { name: "Finish setup" }).click();
      await page.getByRole("region", { name: "New chat" }).waitFor();
      expect(await page.evaluate(() => localStorage.getItem("gw.onboarded"))).toBe("true");
      // The machine has no project, so the message box waits for a folder: the Folder field has the focus.
      const folder = page.getByRole("combobox", { name: "Folder" });
      await expect.poll(() => folder.evaluate((el) => el === document.activeElement)).toBe(true);
      expect(await folder.inputValue()).toBe("");
      expect(problems).toEqual([]);
    });
  });

  it("with usage data on, the analytics client keeps nothing in browser storage and loads no configuration", async () => {
    const key = "phc_test";
    const requests: string[] = [];
    const options = { bridge: { usage: { key, host: origin() } }, userAgent: desktopUserAgent };
    await withPage(
      options,
      async (page, problems) => {
        // The first event batch going out shows that the client loaded, opted in and captured.
        await page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname.includes("/e/"), { timeout: 20_000 });
        const stored = await page.evaluate(() => ({
          local: Object.keys(localStorage),
          session: Object.keys(sessionStorage),
          cookie: document.cookie,
        }));
        expect(stored.local.filter((k) => k.includes("ph_") || k.includes(key))).toEqual([]);
        expect(stored.session.filter((k) => k.includes("ph_") || k.includes(key))).toEqual([]);
        expect(stored.cookie).toBe("");
        expect(requests.filter((r) => /\/(flags|decide|array)\b|\/config\b/.test(r))).toEqual([]);
        expect(requests.some((r) => /\/assets\/posthogClient-.*\.js$/.test(r))).toBe(true);
        expect(problems).toEqual([]);
      },
      async (p) => {
        // Like the real window, not a driven browser: the analytics library drops events otherwise.
        await p.addInitScript(() => Object.defineProperty(Navigator.prototype, "webdriver", { get: () => false }));
        p.on("request", (r) => requests.push(`${r.method()} ${new URL(r.url()).pathname}`));
      },
    );
  });

  it("reports an uncaught error to the native side once", async () => {
    await withPage({ bridge: { crashReports: true } }, async (page) => {
      await page.getByText("This machine · offline").waitFor();
      await page.evaluate(() => {
        for (let i = 0; i < 2; i += 1) setTimeout(() => { throw new TypeError("boom in a timer"); }, 0);
      });
      await page.waitForFunction(
        () => (window as unknown as { __fakeBridge: { callsOf(c: string): unknown[] } }).__fakeBridge.callsOf("telemetry_report_error").length > 0,
        undefined,
        { timeout: 10_000 },
      );
      const reports = (await calls(page, "telemetry_report_error")) as Array<{ name: string; message: string }>;
      expect(reports.map((r) => [r.name, r.message])).toEqual([["TypeError", "boom in a timer"]]);
    });
  });
});
