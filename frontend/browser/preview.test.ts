// The browser preview beside a chat in Chromium, on a desktop road whose native side has one
// (the fake preview of testkit/fakeGateway/preview.ts), and on the Windows road, where none of
// it shows.
import { beforeAll, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { browserSuite } from "./harness";

const { withPage, calls } = browserSuite();
const shots = resolve(import.meta.dirname, "..", "test-results");
beforeAll(() => mkdirSync(shots, { recursive: true }));

const saved = JSON.stringify([{ id: "p2p:lab", label: "Lab", addr: "lab" }]);
const storage = { "gw.onboarded": "true", "gw.gateways": saved };
const vite = { port: 5173, reachable: true, addrs: ["127.0.0.1"], kind: "agent", session_id: "s1", pid: 41, process: "node", command: "vite", cwd: "/work/demo", ignored: false };
const chats = { chats: [{ id: "s1", title: "Preview chat", host: "p2p:lab", fields: { workspace_path: "/work/demo" } }] };
const openLabChat = async (page: Page) => {
  await page.addInitScript(() => {
    sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "chat", hostId: "p2p:lab", sessionId: "s1" }], index: 0 }));
  });
};
const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as { __fakeBridge: { emitEvent(e: string, p: unknown): void } }).__fakeBridge.emitEvent(e as string, p), [event, payload] as const);
const listening = (page: Page, event: string) =>
  expect.poll(() => page.evaluate((e) => (window as unknown as { __fakeBridge: { listenerCount(e: string): number } }).__fakeBridge.listenerCount(e), event)).toBeGreaterThan(0);

describe("the browser preview", () => {
  it("opens from a ports row, keeps the native view on its placeholder, follows its address, and puts picks and screenshots into the composer", async () => {
    const bridge = { road: "macos", machines: {}, chats, ports: { ports: { "p2p:lab": [vite] } }, preview: {} };
    await withPage({ storage, bridge, viewport: { width: 1280, height: 800 } }, async (page, problems) => {
      const panel = page.getByRole("complementary", { name: "Chat details" });
      const row = panel.getByRole("listitem").filter({ hasText: "localhost:5173" });
      await row.getByRole("button", { name: "Preview" }).click();
      const preview = page.getByRole("region", { name: "Browser preview" });
      await preview.waitFor();
      await expect.poll(() => calls(page, "preview_open")).toHaveLength(1);
      const [open] = (await calls(page, "preview_open")) as Array<{ url: string; rect: { x: number; y: number; width: number; height: number } }>;
      const place = (await page.getByTestId("preview-place").boundingBox())!;
      expect(open!.url).toBe("http://localhost:5173");
      expect(open!.rect).toEqual({ x: place.x, y: place.y, width: place.width, height: place.height });
      // After the open, the bounds go once; while the placeholder stays put, never again.
      await expect.poll(() => calls(page, "preview_set_bounds")).toHaveLength(1);
      await page.waitForTimeout(800);
      expect(await calls(page, "preview_set_bounds")).toHaveLength(1);
      await page.setViewportSize({ width: 1200, height: 800 });
      await expect.poll(() => calls(page, "preview_set_bounds")).toHaveLength(2);
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.screenshot({ path: join(shots, "preview-light-1280.png") });

      // The address: a host and port without a scheme opens over http; the view's own moves show.
      const address = preview.getByLabel("Preview address");
      await address.fill("127.0.0.1:3000/app");
      await address.press("Enter");
      await expect.poll(async () => ((await calls(page, "preview_open")) as Array<{ url: string }>).map((c) => c.url)).toEqual(["http://localhost:5173", "http://127.0.0.1:3000/app"]);
      await listening(page, "preview-url");
      await emit(page, "preview-url", { url: "http://127.0.0.1:3000/next" });
      await expect.poll(() => address.inputValue()).toBe("http://127.0.0.1:3000/next");

      await preview.getByRole("button", { name: "Back" }).click();
      await preview.getByRole("button", { name: "Reload" }).click();
      expect(await calls(page, "preview_navigate")).toEqual([{ action: "back" }, { action: "reload" }]);

      // Picking: Escape ends it; a pick puts the element's image and its selector into the composer.
      const pick = preview.getByRole("button", { name: "Pick element" });
      await pick.click();
      expect(await pick.getAttribute("aria-pressed")).toBe("true");
      await page.keyboard.press("Escape");
      await expect.poll(() => pick.getAttribute("aria-pressed")).toBe("false");
      expect(await calls(page, "preview_pick")).toEqual([{ on: true }, { on: false }]);
      await pick.click();
      await listening(page, "preview-pick");
      const image = { media_type: "image/png", base64: "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==" };
      await emit(page, "preview-pick", { cancelled: false, selector: "#login > button", tag: "button", text: "Sign in", image, error: null });
      const box = page.getByRole("textbox", { name: /Reply|Message/ }).first();
      await expect.poll(() => box.inputValue()).toContain('Element `#login > button` ("Sign in"): ');
      await page.getByRole("button", { name: "Remove element.png" }).waitFor();
      expect(await pick.getAttribute("aria-pressed")).toBe("false");
      await emit(page, "preview-pick", { cancelled: false, selector: "div.card", tag: "div", text: "", image: null, error: "the element is off screen" });
      await page.getByText("Couldn't capture the element: the element is off screen").waitFor();
      await expect.poll(() => box.inputValue()).toContain("Element `div.card`: ");

      await preview.getByRole("button", { name: "Screenshot to chat" }).click();
      await page.getByRole("button", { name: "Remove preview.png" }).waitFor();

      await preview.getByRole("button", { name: "Close preview" }).click();
      await expect.poll(() => preview.count()).toBe(0);
      await expect.poll(() => calls(page, "preview_close")).toHaveLength(1);
      expect(problems).toEqual([]);
    }, openLabChat);
  });

  it.each([
    ["light", 500],
    ["dark", 500],
    ["dark", 1280],
  ] as const)("draws beside the chat in the %s theme at %i px", async (colorScheme, width) => {
    const bridge = { road: "macos", machines: {}, chats, ports: { ports: { "p2p:lab": [vite] } }, preview: {} };
    await withPage({ storage, bridge, colorScheme, viewport: { width, height: 800 } }, async (page) => {
      if (width < 640) await page.getByRole("button", { name: "Show chat details" }).click();
      await page.getByRole("complementary", { name: "Chat details" }).getByRole("button", { name: "Preview", exact: true }).click();
      const preview = page.getByRole("region", { name: "Browser preview" });
      await preview.waitFor();
      if (width < 640) await page.getByRole("button", { name: "Hide chat details" }).click();
      await page.screenshot({ path: join(shots, `preview-${colorScheme}-${width}.png`) });
      const box = (await preview.boundingBox())!;
      expect(box.x + box.width).toBeLessThanOrEqual(width);
    }, openLabChat);
  });

  it("a first open that fails shows its text in the placeholder", async () => {
    const bridge = { road: "macos", machines: {}, chats, ports: { ports: { "p2p:lab": [vite] } }, preview: { openError: "The preview isn't available on this system." } };
    await withPage({ storage, bridge, viewport: { width: 1280, height: 800 } }, async (page) => {
      await page.getByRole("complementary", { name: "Chat details" }).getByRole("button", { name: "Preview" }).click();
      await page.getByRole("region", { name: "Browser preview" }).getByRole("alert").getByText("The preview isn't available on this system.").waitFor();
    }, openLabChat);
  });

  it("on the Windows road shows no Preview button and sends no preview command", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Preview chat", host: "local" }] }, ports: { ports: { local: [vite] } }, preview: {} };
    await withPage({ storage, bridge, viewport: { width: 1280, height: 800 } }, async (page) => {
      await page.getByRole("heading", { name: "Preview chat" }).waitFor();
      await expect.poll(() => page.evaluate(() => (window as unknown as { __fakeBridge: { gateway: { requests(m: string): unknown[] } } }).__fakeBridge.gateway.requests("port.list").length)).toBeGreaterThan(0);
      expect(await page.getByRole("button", { name: "Preview", exact: true }).count()).toBe(0);
      expect(await page.getByRole("region", { name: "Browser preview" }).count()).toBe(0);
      expect(await page.evaluate(() => (window as unknown as { __fakeBridge: { calls: Array<{ cmd: string }> } }).__fakeBridge.calls.filter((c) => c.cmd.startsWith("preview_")).length)).toBe(0);
    }, async (page) => {
      await page.addInitScript(() => {
        sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "chat", hostId: "local", sessionId: "s1" }], index: 0 }));
      });
    });
  });
});
