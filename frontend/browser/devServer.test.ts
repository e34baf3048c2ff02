// The page under the development server (`npm run dev`): the Markdown parsing worker starts and
// parses there too (the server hands the page and the worker the same modules, unlike the
// build, which bundles the worker on its own).
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createServer, type ViteDevServer } from "vite";
import type { Browser } from "playwright-core";
import { launch } from "./harness";

const root = resolve(import.meta.dirname, "..");

describe("development server", () => {
  let server: ViteDevServer | null = null;
  let browser: Browser | null = null;
  let close = async () => {};
  beforeAll(async () => {
    server = await createServer({ root, logLevel: "error", server: { host: "127.0.0.1", port: 0, strictPort: false, hmr: false } });
    await server.listen();
    const launched = await launch();
    browser = launched.browser;
    close = launched.close;
  });
  afterAll(async () => {
    await close();
    await server?.close();
  });

  it("runs the Markdown parsing worker", async () => {
    const origin = server?.resolvedUrls?.local[0]?.replace(/\/$/, "");
    expect(origin).toBeTruthy();
    const context = await browser!.newContext();
    try {
      const page = await context.newPage();
      // A plain page of the server's origin: the worker is started by hand, as the renderer does.
      await page.goto(`${origin}/favicon.png`);
      const reply = await page.evaluate(
        (url) =>
          new Promise<string>((done) => {
            const worker = new Worker(url, { type: "module" });
            worker.onerror = (e) => done(`worker stopped: ${e.message}`);
            worker.onmessage = (e: MessageEvent) => done(JSON.stringify(e.data));
            // A named character reference: its decoder is the module that needs a document in
            // its browser form.
            worker.postMessage({ id: 1, text: "Fish &amp; chips &copy; 2026\n\n```ts\nconst a = 1;\n```" });
          }),
        `${origin}/src/chats/view/markdown/parse.worker.ts`,
      );
      expect(reply).toContain("Fish & chips © 2026");
      expect(reply).toContain("hljs-keyword");
    } finally {
      await context.close();
    }
  }, 120_000);
});
