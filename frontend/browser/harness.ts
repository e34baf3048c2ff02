// Serves the built page on loopback with the window's content-security policy and drives it
// in headless Chromium with the fake native side installed before the page's scripts.
import { createServer, type Server } from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll, inject } from "vitest";
import { chromiumOptions } from "./chromium";

const root = resolve(import.meta.dirname, "..");
const dist = join(root, "dist");

/** The window's content-security policy, built from the application configuration the way the
 * native side builds its header (directives in key order), with the build settings of a build
 * without analytics (each `${NAME}` empty). */
export function windowPolicy(): string {
  const config = JSON.parse(readFileSync(join(root, "..", "config", "app.json"), "utf8")) as {
    security: { csp: Record<string, string> };
  };
  return Object.keys(config.security.csp)
    .sort()
    .map((directive) => `${directive} ${config.security.csp[directive]!.replace(/\$\{[A-Z_]+\}/g, "")}`)
    .join("; ");
}

export const csp = windowPolicy();

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".png": "image/png",
};

/** The fake bridge as one classic script, bundled once per run (browser/globalSetup.ts). */
export const fakeBridgeScript = (): string => inject("fakeBridge");

export function serveDist(): Promise<{ server: Server; origin: string }> {
  const server = createServer((req, res) => {
    // What the page posts (analytics batches) gets a plain JSON answer.
    if (req.method === "POST") {
      res.writeHead(200, { "content-type": "application/json" });
      res.end("{}");
      return;
    }
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = normalize(join(dist, path));
    if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = join(dist, "index.html");
    const type = types[extname(file)] ?? "application/octet-stream";
    const headers: Record<string, string> = { "content-type": type, "cache-control": "no-store" };
    if (type.startsWith("text/html")) headers["content-security-policy"] = csp;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  return new Promise((ok) =>
    server.listen(0, "127.0.0.1", () => {
      const addr = server.address();
      const port = typeof addr === "object" && addr ? addr.port : 0;
      ok({ server, origin: `http://127.0.0.1:${port}` });
    }),
  );
}

/** The run's Chromium for this worker (browser/browsers.ts) when the run started them, otherwise
 * one of the file's own with a fresh profile (Playwright makes a new temporary user-data-dir per
 * launch), as benchmarks have it. `uncappedFrames` always starts its own. `close` leaves a shared
 * browser running and closes the contexts opened through this connection. */
export async function launch(o: { uncappedFrames?: boolean } = {}): Promise<{ browser: Browser; close: () => Promise<void> }> {
  const shared = o.uncappedFrames ? undefined : workerBrowser();
  const browser = shared ? await chromium.connect(shared) : await chromium.launch(chromiumOptions(o));
  return {
    browser,
    close: () => browser.close(),
  };
}

function workerBrowser(): string | undefined {
  const endpoints = inject("browsers");
  if (!endpoints?.length) return undefined;
  const slot = Number(process.env.VITEST_POOL_ID ?? "1") - 1;
  return endpoints[slot % endpoints.length];
}

export interface PageOptions {
  storage?: Record<string, string>;
  colorScheme?: "light" | "dark";
  bridge?: Record<string, unknown>;
  viewport?: { width: number; height: number };
  userAgent?: string;
  /** A touch device: no hover, touch events. */
  touch?: boolean;
}

export interface OpenPage {
  context: BrowserContext;
  page: Page;
  problems: string[];
}

export async function openPage(
  browser: Browser,
  origin: string,
  bridge: string,
  o: PageOptions = {},
  beforeLoad?: (page: Page) => void | Promise<void>,
): Promise<OpenPage> {
  const context = await browser.newContext({
    colorScheme: o.colorScheme ?? "light",
    viewport: o.viewport ?? { width: 1100, height: 720 },
    ...(o.userAgent ? { userAgent: o.userAgent } : {}),
    ...(o.touch ? { hasTouch: true, isMobile: true } : {}),
  });
  const problems: string[] = [];
  await context.addInitScript(
    ({ storage, options }) => {
      if (sessionStorage.getItem("__seeded") === null) {
        sessionStorage.setItem("__seeded", "1");
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      }
      (window as unknown as { __fakeBridgeOptions: unknown }).__fakeBridgeOptions = options;
    },
    { storage: o.storage ?? { "gw.onboarded": "true" }, options: o.bridge ?? {} },
  );
  await context.addInitScript({ content: bridge });
  // A locator waits for what it names up to most of the test's time (vitest.browser.config.ts)
  // instead of Playwright's 30 s: a loaded two-core machine makes a page slower, never a failure.
  context.setDefaultTimeout(50_000);
  const page = await context.newPage();
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  await beforeLoad?.(page);
  await page.goto(`${origin}/`);
  await applicationDrawn(page);
  return { context, page, problems };
}

/** Waits until the page has drawn its application frame and run the effects of that render, where
 * it binds its keyboard shortcuts: a key pressed before then is lost (a loaded two-core machine
 * pressed Control+, into a page still starting). */
export async function applicationDrawn(page: Page): Promise<void> {
  await page.locator(".cx-app-shell").first().waitFor({ state: "attached" });
  await page.evaluate(() => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
}

/** Built page, loopback server and browser for one test file; `withPage` opens a fresh context. */
export function browserSuite(o: { uncappedFrames?: boolean } = {}) {
  const state = { origin: "", bridge: "", server: null as Server | null, browser: null as Browser | null, close: async () => {} };
  beforeAll(async () => {
    state.bridge = fakeBridgeScript();
    const served = await serveDist();
    state.server = served.server;
    state.origin = served.origin;
    const launched = await launch(o);
    state.browser = launched.browser;
    state.close = launched.close;
  });
  afterAll(async () => {
    await state.close();
    await new Promise((r) => (state.server ? state.server.close(r) : r(null)));
  });
  return {
    /** The loopback origin the page is served from (known once the suite started). */
    origin: () => state.origin,
    async withPage(
      o: PageOptions,
      fn: (page: Page, problems: string[]) => Promise<void>,
      beforeLoad?: (page: Page) => void | Promise<void>,
    ) {
      const { context, page, problems } = await openPage(state.browser!, state.origin, state.bridge, o, beforeLoad);
      try {
        await fn(page, problems);
      } finally {
        await context.close();
      }
    },
    calls: (page: Page, cmd: string) =>
      page.evaluate((c) => (window as unknown as { __fakeBridge: { callsOf(c: string): unknown[] } }).__fakeBridge.callsOf(c), cmd),
  };
}
