import { describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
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

      await page.getByRole("button", { name: "End shell" }).click();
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
