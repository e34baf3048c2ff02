import { describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { openChat } from "./fakeChats";
import { browserSuite } from "./harness";

const { withPage } = browserSuite();
const shots = resolve(import.meta.dirname, "..", "test-results");

interface Rec { id: number; chat: string | null; cwd: string | null; writes: string[]; resizes: Array<[number, number]>; closed: boolean }

const terminals = (page: Page) =>
  page.evaluate(() => (window as unknown as { __fakeTerminals: { list(): Rec[] } }).__fakeTerminals.list());
const drive = (page: Page, fn: string, ...args: unknown[]) =>
  page.evaluate(
    ([f, a]) => {
      const t = (window as unknown as { __fakeTerminals: Record<string, (...x: unknown[]) => void> }).__fakeTerminals;
      t[f as string]?.(...(a as unknown[]));
    },
    [fn, args] as const,
  );
const screenText = (page: Page) => page.locator(".cx-term .xterm-rows").innerText();

async function openMachineTerminal(page: Page) {
  await page.getByText("This machine · offline").waitFor();
  await page.keyboard.press("Control+Shift+T");
  await page.locator(".cx-term[data-term-state=open]").waitFor({ timeout: 15_000 });
  await expect.poll(() => screenText(page)).toContain("palvenor@host:~$");
}

describe("the terminal view in Chromium", () => {
  it("opens a fresh shell, types, and sends keys typed during a write together in the next one", async () => {
    await withPage({}, async (page, problems) => {
      await openMachineTerminal(page);
      const [t] = await terminals(page);
      expect(t).toMatchObject({ chat: null, cwd: null });
      await page.keyboard.type("echo hi");
      await expect.poll(async () => (await terminals(page))[0]?.writes.join("")).toBe("echo hi");
      await expect.poll(() => screenText(page)).toContain("echo hi");

      const before = (await terminals(page))[0]?.writes.length ?? 0;
      const held = await page.evaluate(() => {
        const b = (window as unknown as { __fakeBridge: { hold(c: string): { release(): void } } }).__fakeBridge;
        (window as unknown as { __release: () => void }).__release = b.hold("terminal_write").release;
        return true;
      });
      expect(held).toBe(true);
      await page.keyboard.type("abcde");
      await page.evaluate(() => (window as unknown as { __release: () => void }).__release());
      await expect.poll(async () => (await terminals(page))[0]?.writes.slice(before)).toEqual(["a", "bcde"]);

      mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: join(shots, "terminal.png") });
      expect(problems).toEqual([]);
    });
  });

  it("a non-zero exit offers a new shell; a closed stream offers to reconnect; exit 0 closes the view", async () => {
    await withPage({}, async (page) => {
      await openMachineTerminal(page);
      const first = (await terminals(page))[0]?.id ?? 0;
      await drive(page, "exit", first, 2);
      await page.getByRole("status").filter({ hasText: "Shell exited with status 2" }).waitFor();
      await page.getByRole("button", { name: "New shell" }).click();
      await page.locator(".cx-term[data-term-state=open]").waitFor();
      const second = (await terminals(page)).at(-1)?.id ?? 0;
      expect(second).not.toBe(first);

      await drive(page, "closeStream", second, "The connection to This machine was lost.");
      await page.getByRole("status").filter({ hasText: "The connection to This machine was lost." }).waitFor();
      await page.getByRole("button", { name: "Reconnect" }).click();
      await page.locator(".cx-term[data-term-state=open]").waitFor();

      // The screen's own menu ends the shell.
      await page.getByRole("button", { name: "Terminal options" }).click();
      const endShell = page.getByRole("menuitem", { name: "End shell" });
      expect(await endShell.getAttribute("data-danger")).toBe("");
      await endShell.click();
      await page.getByRole("region", { name: "New chat" }).waitFor();
    });
  });

  it("keys typed before the shell is ready are dropped; the close chord closes the view and keeps the shell", async () => {
    await withPage({}, async (page) => {
      await page.getByText("This machine · offline").waitFor();
      await page.evaluate(() => {
        (window as unknown as { __fakeTerminals: { holdReady: boolean } }).__fakeTerminals.holdReady = true;
      });
      await page.keyboard.press("Control+Shift+T");
      await page.locator(".cx-term[data-term-state=open]").waitFor();
      await page.keyboard.type("lost");
      const id = (await terminals(page))[0]?.id ?? 0;
      await drive(page, "ready", id);
      await expect.poll(async () => (await terminals(page))[0]?.resizes.length).toBeGreaterThan(0);
      await page.keyboard.type("kept");
      await expect.poll(async () => (await terminals(page))[0]?.writes.join("")).toBe("kept");
      await page.keyboard.press("Control+Shift+W");
      await page.getByRole("region", { name: "New chat" }).waitFor();
      expect((await terminals(page))[0]?.closed).toBe(true);
    });
  });

  it("a shell that exits after its view went, before its open answered, leaves the view that took its place open", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Drawer chat" }] } };
    await withPage({ bridge, viewport: { width: 1100, height: 800 } }, async (page, problems) => {
      await page.getByRole("button", { name: "Show terminal" }).waitFor();
      await page.evaluate(() => {
        const b = (window as unknown as { __fakeBridge: { hold(c: string): { release(): void } } }).__fakeBridge;
        (window as unknown as { __release: () => void }).__release = b.hold("terminal_open").release;
      });
      const opens = () => page.evaluate(() => (window as unknown as { __fakeBridge: { callsOf(c: string): unknown[] } }).__fakeBridge.callsOf("terminal_open").length);
      const drawer = page.locator(".cx-chat-drawer");
      await page.getByRole("button", { name: "Show terminal" }).click();
      await expect.poll(opens).toBe(1);
      await page.getByRole("button", { name: "Hide terminal" }).first().click();
      await expect.poll(() => drawer.count()).toBe(0);
      await page.getByRole("button", { name: "Show terminal" }).click();
      await expect.poll(opens).toBe(2);
      // The first shell speaks and exits on its channel while its open is still unanswered.
      await page.evaluate(() => {
        const b = (window as unknown as {
          __fakeBridge: { callsOf(c: string): Array<{ onOutput: unknown }>; sendFrame(ch: number, i: number, m: unknown): void };
        }).__fakeBridge;
        const channel = Number(String(b.callsOf("terminal_open")[0]?.onOutput).split(":")[1]);
        b.sendFrame(channel, 0, new TextEncoder().encode("old screen").buffer);
        b.sendFrame(channel, 1, { type: "restore", cols: 40, rows: 10 });
        b.sendFrame(channel, 2, { type: "exit", code: 0 });
      });
      await page.evaluate(() => (window as unknown as { __release: () => void }).__release());
      await drawer.locator(".cx-term[data-term-state=open]").waitFor();
      await expect.poll(() => screenText(page)).toContain("palvenor@host:~$");
      expect(await drawer.count()).toBe(1);
      expect(await screenText(page)).not.toContain("old screen");
      // The first view's handle was let go once its open answered.
      await expect.poll(() => page.evaluate(() => (window as unknown as { __fakeBridge: { callsOf(c: string): unknown[] } }).__fakeBridge.callsOf("terminal_close").length)).toBe(1);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("reopening a chat's terminal is a terminal of its own on the same shell: the screen comes back and keys go to the new one", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Drawer chat" }] } };
    await withPage({ bridge, viewport: { width: 1100, height: 800 } }, async (page, problems) => {
      const drawer = page.locator(".cx-chat-drawer");
      await page.getByRole("button", { name: "Show terminal" }).click();
      await drawer.locator(".cx-term[data-term-state=open]").waitFor();
      await page.keyboard.type("echo one");
      await expect.poll(() => screenText(page)).toContain("echo one");
      await page.getByRole("button", { name: "Hide terminal" }).first().click();
      await expect.poll(() => drawer.count()).toBe(0);

      await page.getByRole("button", { name: "Show terminal" }).click();
      await drawer.locator(".cx-term[data-term-state=open]").waitFor();
      await expect.poll(() => screenText(page)).toContain("palvenor@host:~$ echo one");
      const [first, second] = await terminals(page);
      expect(first).toMatchObject({ chat: "s1", closed: true });
      expect(second).toMatchObject({ chat: "s1", closed: false });
      expect(second?.id).not.toBe(first?.id);
      await page.keyboard.type("two");
      await expect.poll(async () => (await terminals(page))[1]?.writes.join("")).toBe("two");
      expect((await terminals(page))[0]?.writes.join("")).toBe("echo one");
      await expect.poll(() => screenText(page)).toContain("echo onetwo");
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("a rejected open shows its text and tries again", async () => {
    await withPage({}, async (page) => {
      await page.getByText("This machine · offline").waitFor();
      await page.evaluate(() => {
        (window as unknown as { __fakeBridge: { failNext(c: string, e: unknown): void } }).__fakeBridge.failNext(
          "terminal_open",
          "Palvenor isn't running on This machine yet.",
        );
      });
      await page.keyboard.press("Control+Shift+T");
      await page.getByRole("status").filter({ hasText: "Palvenor isn't running on This machine yet." }).waitFor();
      await page.getByRole("button", { name: "Try again" }).click();
      await page.locator(".cx-term[data-term-state=open]").waitFor();
    });
  });
});
