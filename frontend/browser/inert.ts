// Checks that hostile text stayed text: no script ran, no element or attribute that runs or
// loads anything, and clicking everything clickable opens nothing but web addresses.
import { expect } from "vitest";
import type { Page } from "playwright-core";

export const openerCalls = (page: Page) =>
  page.evaluate(() =>
    (window as unknown as { __fakeBridge: { callsOf(c: string): Array<{ url: string }> } }).__fakeBridge
      .callsOf("plugin:opener|open_url")
      .map((c) => c.url),
  );

export async function assertInert(page: Page) {
  expect(await page.evaluate(() => (window as unknown as { __xss?: unknown }).__xss)).toBeUndefined();
  const bad = await page.evaluate(() => {
    const found: string[] = [];
    for (const el of Array.from(document.querySelectorAll("#root *"))) {
      const tag = el.tagName.toLowerCase();
      if (["script", "iframe", "object", "embed", "style", "svg", "details"].includes(tag) && !el.closest("button svg, svg")) found.push(tag);
      for (const a of Array.from(el.attributes)) if (/^on/i.test(a.name)) found.push(`${tag}[${a.name}]`);
      const href = el.getAttribute("href") ?? el.getAttribute("src");
      if (href !== null && !/^(https?:|data:image\/(png|jpeg|gif|webp);)/i.test(href) && !(tag === "img" && href.startsWith("/"))) found.push(`${tag}=${href}`);
    }
    return found;
  });
  expect(bad).toEqual([]);
}

/** Clicks every link, button and titled element inside `scope`; the page must stay where it is. */
export async function clickEverything(page: Page, scope = "#root") {
  const before = page.url();
  await page.evaluate(() => {
    const opened: string[] = [];
    (window as unknown as { __opened: string[] }).__opened = opened;
    window.open = ((url?: string | URL) => {
      opened.push(String(url));
      return null;
    }) as typeof window.open;
  });
  const targets = page.locator(`${scope} a, ${scope} button:not([disabled]), ${scope} [title]`);
  const n = await targets.count();
  for (let i = 0; i < n; i += 1) {
    const t = targets.nth(i);
    if (await t.isVisible()) await t.click({ timeout: 2000, force: true }).catch(() => {});
    if (await page.locator("[role=dialog]").count()) await page.keyboard.press("Escape");
  }
  const urls = [...(await openerCalls(page)), ...(await page.evaluate(() => (window as unknown as { __opened: string[] }).__opened))];
  for (const u of urls) expect(u).toMatch(/^https?:\/\//i);
  expect(page.url()).toBe(before);
}
