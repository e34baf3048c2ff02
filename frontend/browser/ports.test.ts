// Port forwarding in Chromium, on a desktop road whose native side forwards ports (the fake
// forwarder of testkit/fakeGateway/ports.ts), and on the Windows road, where none of it runs.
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
const port = (n: number, o: Record<string, unknown> = {}) => ({ port: n, reachable: true, addrs: ["127.0.0.1"], kind: "agent", session_id: "s1", pid: 40 + n, process: "node", command: "vite", cwd: "/work/demo", ignored: false, ...o });
const chats = { chats: [{ id: "s1", title: "Ports chat", host: "p2p:lab", fields: { workspace_path: "/work/demo" } }] };
const openLabChat = async (page: Page) => {
  await page.addInitScript(() => {
    sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "chat", hostId: "p2p:lab", sessionId: "s1" }], index: 0 }));
  });
};
type FakePorts = { setPorts(h: string, p: unknown[]): void; forwards(): Array<{ id: string; remote: number; local: number }> };
const setPorts = (page: Page, ports: unknown[]) =>
  page.evaluate((p) => (window as unknown as { __fakePorts: FakePorts }).__fakePorts.setPorts("p2p:lab", p), ports);
const forwards = (page: Page) => page.evaluate(() => (window as unknown as { __fakePorts: FakePorts }).__fakePorts.forwards());
const portCommands = (page: Page) =>
  page.evaluate(() => (window as unknown as { __fakeBridge: { calls: Array<{ cmd: string }> } }).__fakeBridge.calls.map((c) => c.cmd).filter((c) => c.startsWith("ports_")));

describe("port forwarding", () => {
  it("forwards an agent's server on its own, claims a port a local program holds, stops a forward for good and forwards one by hand", async () => {
    const holders = [{ port: 3000, pid: 77, process: "postgres", command: "postgres -D /db" }];
    const bridge = { road: "macos", machines: {}, chats, ports: { ports: { "p2p:lab": [port(5173), port(3000)] }, holders } };
    await withPage({ storage, bridge, viewport: { width: 1280, height: 800 } }, async (page, problems) => {
      const panel = page.getByRole("complementary", { name: "Chat details" });
      const section = panel.locator("section", { has: page.getByRole("heading", { name: "Ports" }) });
      const rows = section.getByRole("list", { name: "Ports of this chat" });
      await rows.getByRole("button", { name: "localhost:5173" }).waitFor();
      expect((await calls(page, "ports_set_machines"))[0]).toEqual({ machines: [{ host_id: "p2p:lab", name: "lab" }] });
      expect(await calls(page, "ports_open")).toEqual(expect.arrayContaining([
        { hostId: "p2p:lab", remote: 5173, local: 5173, fallback: true },
        { hostId: "p2p:lab", remote: 3000, local: 3000, fallback: true },
      ]));
      await page.getByText("localhost:5173 → Lab · vite").waitFor();
      // 3000 is postgres's here: the forward fell back to 3001, and Claim is offered.
      const taken = rows.getByRole("listitem").filter({ hasText: "→ :3000" });
      await taken.getByRole("button", { name: "localhost:3001" }).waitFor();
      await taken.getByRole("button", { name: "Claim" }).waitFor();
      expect(await taken.getByRole("button", { name: "Claim" }).getAttribute("title")).toBe("On localhost:3001, not 3000: postgres (pid 77) holds localhost:3000");
      await page.screenshot({ path: join(shots, "ports-section-light-1280.png") });
      await taken.getByRole("button", { name: "Claim" }).click();
      const confirm = page.getByRole("alertdialog", { name: "Stop postgres (pid 77)?" });
      await confirm.getByText("Claim stops it and forwards localhost:3000 to :3000 on the machine.", { exact: false }).waitFor();
      await confirm.getByText("postgres -D /db").waitFor();
      await confirm.getByRole("button", { name: "Stop postgres and claim" }).click();
      await rows.getByRole("button", { name: "localhost:3000" }).waitFor();
      expect(await calls(page, "ports_claim")).toEqual([{ port: 3000, pid: 77 }]);
      expect(await calls(page, "ports_open")).toContainEqual({ hostId: "p2p:lab", remote: 3000, local: 3000, fallback: false });
      await expect.poll(() => forwards(page)).toEqual(expect.arrayContaining([expect.objectContaining({ remote: 3000, local: 3000 })]));

      // Stopped, the same server is not forwarded again.
      const vite = rows.getByRole("listitem").filter({ hasText: "localhost:5173" });
      await vite.getByRole("button", { name: "Port 5173 options" }).click();
      await page.getByRole("menuitem", { name: "Stop forwarding" }).click();
      const stopped = rows.getByRole("listitem").filter({ hasText: ":5173" });
      await stopped.getByText("stopped").waitFor();
      await stopped.getByRole("button", { name: "Forward again" }).waitFor();
      const opens = (await calls(page, "ports_open")).length;
      await setPorts(page, [port(5173), port(3000), port(9000, { kind: "other", session_id: null })]);
      await expect.poll(async () => (await page.evaluate(() => (window as unknown as { __fakeBridge: { gateway: { requests(m: string): unknown[] } } }).__fakeBridge.gateway.requests("port.list").length))).toBeGreaterThan(3);
      expect((await calls(page, "ports_open")).length).toBe(opens);
      expect(await forwards(page)).not.toContainEqual(expect.objectContaining({ remote: 5173 }));
      // This window's forwards keep their origins for a reload.
      const kept = JSON.parse((await page.evaluate(() => sessionStorage.getItem("gw.ports.forwards.v1"))) ?? "{}") as Record<string, unknown>;
      expect(Object.keys(kept).sort()).toEqual((await forwards(page)).map((f) => f.id).sort());
      expect(Object.values(kept)).toEqual([{ origin: "auto", sessionId: "s1" }]);

      // By hand: the form forwards 9000 on the same local port, with fallback.
      await section.getByRole("button", { name: "Forward a port…" }).click();
      const form = section.getByRole("form", { name: "Forward a port" });
      await expect.poll(() => page.evaluate(() => document.activeElement?.closest("label")?.textContent)).toContain("Remote port");
      await form.getByLabel("Remote port").fill("9000");
      expect(await form.getByLabel("Local port").getAttribute("placeholder")).toBe("9000");
      await form.getByRole("button", { name: "Forward" }).click();
      await expect.poll(() => calls(page, "ports_open")).toContainEqual({ hostId: "p2p:lab", remote: 9000, local: 9000, fallback: true });
      await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe("Forward a port…");
      expect(problems).toEqual([]);
    }, openLabChat);
  });

  it.each([
    ["light", 500],
    ["dark", 500],
    ["light", 1280],
    ["dark", 1280],
  ] as const)("draws the ports section in the %s theme at %i px, its menu inside the window", async (colorScheme, width) => {
    const holders = [{ port: 3000, pid: 77, process: "postgres", command: "postgres -D /db" }];
    const bridge = { road: "macos", machines: {}, chats, ports: { ports: { "p2p:lab": [port(5173), port(3000), port(9000, { session_id: "s9" })] }, holders }, preview: {} };
    await withPage({ storage, bridge, colorScheme, viewport: { width, height: 800 } }, async (page) => {
      if (width < 640) await page.getByRole("button", { name: "Show chat details" }).click({ timeout: 10_000 });
      const panel = page.getByRole("complementary", { name: "Chat details" });
      await panel.getByRole("button", { name: "localhost:3001" }).waitFor({ timeout: 10_000 });
      const menu = panel.getByRole("button", { name: "Port 5173 options" });
      await menu.click({ timeout: 10_000 });
      const stop = page.getByRole("menuitem", { name: "Stop forwarding" });
      await stop.waitFor({ timeout: 10_000 });
      const box = (await stop.boundingBox())!;
      expect(box.x).toBeGreaterThanOrEqual(0);
      expect(box.x + box.width).toBeLessThanOrEqual(width);
      await page.screenshot({ path: join(shots, `ports-menu-${colorScheme}-${width}.png`), timeout: 10_000 });
      await page.keyboard.press("Escape");
      // The panel stays; a floating menu gives the focus back to its button (a narrow window's
      // sheet leaves the focus alone, as every sheet does).
      await expect.poll(() => panel.isVisible()).toBe(true);
      if (width >= 640) await expect.poll(() => menu.evaluate((el) => el === document.activeElement)).toBe(true);
      await page.screenshot({ path: join(shots, `ports-section-${colorScheme}-${width}.png`), timeout: 10_000 });
      // Choosing from the menu acts and leaves the panel open (a sheet is drawn outside it).
      await menu.click({ timeout: 10_000 });
      await page.getByRole("menuitem", { name: "Copy URL" }).click({ timeout: 10_000 });
      await page.getByText(/^(Copied http:\/\/localhost:5173|Couldn't copy to the clipboard)$/).waitFor({ timeout: 10_000 });
      expect(await panel.isVisible()).toBe(true);
    }, openLabChat);
  });

  it("never forwards another chat's port from this machine again: it goes on the Options list", async () => {
    const bridge = { road: "macos", machines: {}, chats, ports: { ports: { "p2p:lab": [port(9000, { session_id: "s9" })] } } };
    await withPage({ storage, bridge, viewport: { width: 1280, height: 800 } }, async (page) => {
      const panel = page.getByRole("complementary", { name: "Chat details" });
      await panel.getByText("Nothing from this chat is listening.").waitFor();
      await panel.getByRole("button", { name: "Other forwards from Lab 1" }).click();
      await panel.getByRole("button", { name: "Port 9000 options" }).click();
      await page.getByRole("menuitem", { name: "Never forward from this machine" }).click();
      await expect.poll(() => page.evaluate(() => localStorage.getItem("gw.ports"))).toBe(JSON.stringify({ autoForward: true, ignored: { "p2p:lab": [9000] } }));
      await expect.poll(() => forwards(page)).toEqual([]);
      expect(await calls(page, "ports_close")).toHaveLength(1);
    }, openLabChat);
  });

  it("on the Windows road sends no port command and shows no ports section", async () => {
    const bridge = { machines: {}, chats, ports: { ports: { "p2p:lab": [port(5173)], local: [port(8080)] } } };
    await withPage({ storage, bridge, viewport: { width: 1280, height: 800 } }, async (page) => {
      const panel = page.getByRole("complementary", { name: "Chat details" });
      await panel.waitFor();
      // This computer's ports are still watched (its own localhost); the paired machine's are not.
      await expect.poll(() => page.evaluate(() => (window as unknown as { __fakeBridge: { gateway: { requests(m: string): Array<{ hostId: string }> } } }).__fakeBridge.gateway.requests("port.list").map((r) => r.hostId))).toContain("local");
      await page.getByRole("heading", { name: "Ports chat" }).waitFor();
      expect(await portCommands(page)).toEqual([]);
      expect(await panel.getByRole("heading", { name: "Ports" }).count()).toBe(0);
      expect(await panel.getByRole("button", { name: "Forward a port…" }).count()).toBe(0);
      expect(await page.evaluate(() => (window as unknown as { __fakeBridge: { gateway: { requests(m: string): Array<{ hostId: string }> } } }).__fakeBridge.gateway.requests("port.list").filter((r) => r.hostId === "p2p:lab"))).toEqual([]);
    }, openLabChat);
  });
});
