// Builds the component fixtures (browser/fixtures/) apart from the page and serves them on
// loopback, with the fake native side installed before their scripts.
import { createServer, type Server } from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { build } from "vite";
import react from "@vitejs/plugin-react";
import { csp } from "./harness";

const root = resolve(import.meta.dirname, "..");
const out = join(root, "browser", ".fixtures-dist");
const framework = resolve(root, "..", "framework", "js", "index.ts");

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
};

export async function buildFixtures(): Promise<void> {
  await build({
    root,
    configFile: false,
    logLevel: "error",
    plugins: [react()],
    resolve: { alias: { "@palvenor/framework": framework } },
    build: {
      outDir: out,
      emptyOutDir: true,
      modulePreload: { polyfill: false },
      target: "es2022",
      rollupOptions: { input: join(root, "browser", "fixtures", "index.html") },
    },
  });
}

/** Serves the fixtures; `strict` sends the window's policy, otherwise none (so a test sees what an injected script would do). */
export function serveFixtures(strict: boolean): Promise<{ server: Server; origin: string }> {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = normalize(join(out, path));
    if (!file.startsWith(out) || !existsSync(file) || statSync(file).isDirectory()) file = join(out, "browser", "fixtures", "index.html");
    const type = types[extname(file)] ?? "application/octet-stream";
    const headers: Record<string, string> = { "content-type": type, "cache-control": "no-store" };
    if (strict && type.startsWith("text/html")) headers["content-security-policy"] = csp;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  return new Promise((ok) =>
    server.listen(0, "127.0.0.1", () => {
      const addr = server.address();
      ok({ server, origin: `http://127.0.0.1:${typeof addr === "object" && addr ? addr.port : 0}` });
    }),
  );
}

export async function openFixture(
  browser: Browser,
  origin: string,
  bridge: string,
  fixture: { kind: string; data: unknown },
  o: { colorScheme?: "light" | "dark"; storage?: Record<string, string>; viewport?: { width: number; height: number } } = {},
): Promise<{ context: BrowserContext; page: Page; problems: string[] }> {
  const context = await browser.newContext({ colorScheme: o.colorScheme ?? "light", viewport: o.viewport ?? { width: 900, height: 800 } });
  await context.addInitScript(
    ({ fixture, storage }) => {
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      (window as unknown as { __fixture: unknown }).__fixture = fixture;
    },
    { fixture, storage: o.storage ?? {} },
  );
  await context.addInitScript({ content: bridge });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  await page.goto(`${origin}/browser/fixtures/index.html`);
  return { context, page, problems };
}
