import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Server } from "node:http";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Browser, Page } from "playwright-core";
import { fakeBridgeScript, launch } from "./harness";
import { buildFixtures, openFixture, serveFixtures } from "./fixtureHarness";
import { corpusText, xssPayloads } from "./corpus";
import { assertInert, clickEverything, openerCalls } from "./inert";

let open: { server: Server; origin: string };
let strict: { server: Server; origin: string };
let browser: Browser;
let closeBrowser: () => Promise<void>;
let bridge = "";
const shots = resolve(import.meta.dirname, "..", "test-results");

beforeAll(async () => {
  await buildFixtures();
  bridge = fakeBridgeScript();
  open = await serveFixtures(false);
  strict = await serveFixtures(true);
  ({ browser, close: closeBrowser } = await launch());
  mkdirSync(shots, { recursive: true });
});

afterAll(async () => {
  await closeBrowser?.();
  await new Promise((r) => open?.server.close(r));
  await new Promise((r) => strict?.server.close(r));
});

async function withFixture(
  fixture: { kind: string; data: unknown },
  fn: (page: Page, problems: string[]) => Promise<void>,
  o: { policy?: boolean; colorScheme?: "light" | "dark"; storage?: Record<string, string> } = {},
) {
  const at = o.policy === false ? open : strict;
  const { context, page, problems } = await openFixture(browser, at.origin, bridge, fixture, o);
  try {
    await fn(page, problems);
  } finally {
    await context.close();
  }
}

const hostileTool = {
  id: "t1",
  reason: corpusText,
  suggestions: [{ label: `<img src=x onerror="window.__xss='sugg'">`, rule: {} }],
  subject: { type: "tool", name: `<script>window.__xss="tool"</script>`, input: { html: corpusText, url: "javascript:window.__xss=1" } },
};
const hostileForm = {
  id: "f1",
  subject: {
    type: "interaction",
    request: {
      kind: "form",
      title: `<img src=x onerror="window.__xss='title'">`,
      message: corpusText,
      questions: [{ id: "q", prompt: `<b onmouseover="window.__xss=1">Q</b>`, allow_custom: true, options: [{ id: "o", label: "<svg onload=window.__xss=1>", description: corpusText }] }],
      schema: {
        type: "object",
        properties: {
          a: { type: "string", title: `<img src=x onerror="window.__xss='schema'">`, description: corpusText },
          b: { enum: ["x"], enumNames: [`<script>window.__xss="enum"</script>`] },
          c: { oneOf: [{ const: 1, title: `<a href="javascript:window.__xss=1">one</a>` }] },
        },
      },
    },
  },
};
const hostilePlan = {
  id: "p1",
  subject: { type: "interaction", request: { kind: "plan", title: "Plan", message: corpusText } },
};
const hostileAuth = {
  id: "a1",
  subject: { type: "interaction", request: { kind: "authorization", title: "Sign in", url: "javascript:window.__xss='auth'" } },
};

describe("rendering outside text in Chromium", () => {
  it("an XSS corpus in agent text, tool input, schema titles and plans stays text and opens nothing but web addresses", async () => {
    await withFixture({ kind: "markdown", data: { texts: [corpusText, ...xssPayloads] } }, async (page) => {
      await page.locator(".cx-md-link, .cx-md-nolink").first().waitFor();
      await expect.poll(() => page.locator(".cx-md-nolink").count()).toBeGreaterThan(3);
      expect(await page.locator("#root").innerText()).toContain("<script>window.__xss");
      // Markup in a code block is coloured by the highlighter and still drawn as text.
      await page.locator(".cx-md-pre[data-lang=html] .hljs-tag").first().waitFor();
      expect(await page.locator(".cx-md-pre[data-lang=html] img, .cx-md-pre[data-lang=html] script").count()).toBe(0);
      await assertInert(page);
      await clickEverything(page);
      await assertInert(page);
    }, { policy: false, storage: { "gw.settings": JSON.stringify({ loadRemoteImages: true }) } });

    await withFixture({ kind: "approval", data: { requests: [hostileTool, hostileForm, hostilePlan, hostileAuth], capabilities: { persist_rules: true } } }, async (page) => {
      await page.getByText("The authorization URL is not a valid http(s) address.").waitFor();
      await page.locator(".cx-md").first().waitFor();
      expect(await page.locator("#root").innerText()).toContain(`<img src=x onerror="window.__xss='schema'">`);
      await assertInert(page);
      await clickEverything(page);
      await assertInert(page);
    }, { policy: false });
  });

  it("Markdown: tables, highlighted code, links through the opener, text-only non-web links, raw HTML as text, remote images on request", async () => {
    const text = [
      "# Title",
      "| a | b |\n|---|---|\n| 1 | 2 |",
      "```ts\nconst x: number = 1;\n```",
      "See [the docs](https://example.com/docs) and [local](ftp://x/y) and https://auto.example/path.",
      "<b>bold?</b> ~~gone~~ and `inline`",
      "- [x] done\n- [ ] todo",
      "![chart](https://img.example/chart.png)",
    ].join("\n\n");
    await withFixture({ kind: "markdown", data: { texts: [text] } }, async (page, problems) => {
      await page.locator(".cx-md table").waitFor();
      await page.locator(".cx-md-pre .hljs-keyword").first().waitFor();
      expect(await page.locator(".cx-md-table").count()).toBe(1);
      expect(await page.locator(".cx-md del").innerText()).toBe("gone");
      expect(await page.locator(".cx-md").innerText()).toContain("<b>bold?</b>");
      expect(await page.locator(".cx-md-nolink").getAttribute("title")).toBe("Not an http(s) link — rendered as text");
      expect(await page.locator(".cx-md-nolink").innerText()).toBe("local");
      await page.getByRole("link", { name: "the docs" }).click();
      await page.getByRole("link", { name: "https://auto.example/path" }).click();
      expect(await openerCalls(page)).toEqual(["https://example.com/docs", "https://auto.example/path"]);
      expect(await page.locator(".cx-md img").count()).toBe(0);
      await page.getByRole("button", { name: /chart · img\.example/ }).click();
      // The test has no network: the image's host does not resolve, so the thumbnail falls back to its alt text.
      await page.locator(".cx-md .cx-thumb img, .cx-md .cx-img-alt").first().waitFor({ state: "attached" });
      await page.screenshot({ path: join(shots, "markdown.png") });
      expect(problems.filter((p) => !p.includes("img.example") && !p.includes("ERR_NAME_NOT_RESOLVED"))).toEqual([]);
    });
  });

  it("an answer ending in code or a table keeps no more room under it than one ending in a paragraph", async () => {
    const endings = ["a paragraph", "```ts\nconst x = 1;\n```", "| a |\n|---|\n| 1 |", "- a list", "## A heading", "> a quote"];
    const texts = endings.map((end) => `Intro\n\n${end}`);
    await withFixture({ kind: "markdown", data: { texts } }, async (page) => {
      await page.locator(".cx-md table").waitFor();
      const under = await page.locator(".cx-md").evaluateAll((mds) =>
        mds.map((md) => {
          const last = md.lastElementChild as HTMLElement;
          return `${last.tagName.toLowerCase()}${last.className ? `.${last.className}` : ""} ${getComputedStyle(last).marginBottom}`;
        }),
      );
      expect(under).toEqual(["p 0px", "pre.cx-md-pre 0px", "div.cx-md-table 0px", "ul 0px", "h2 0px", "blockquote 0px"]);
    });
  });

  it("a streamed 10,000-character fence shows as plain code until it closes", async () => {
    const body = Array.from({ length: 400 }, (_, i) => `const v${i} = ${i}; // ...`).join("\n");
    await withFixture({ kind: "markdown", data: { texts: ["Intro\n\n```ts\n" + body], streaming: true } }, async (page) => {
      await page.locator("[data-streaming-plain]").waitFor();
      expect(await page.locator(".hljs-keyword").count()).toBe(0);
    });
    await withFixture({ kind: "markdown", data: { texts: ["Intro\n\n```ts\n" + body + "\n```\n"], streaming: true } }, async (page) => {
      await page.locator(".cx-md-pre .hljs-keyword").first().waitFor();
      expect(await page.locator("[data-streaming-plain]").count()).toBe(0);
    });
  });

  it("answer forms validate and send the built value; plain approvals send their scope", async () => {
    const form = {
      id: "f",
      subject: {
        type: "interaction",
        request: {
          kind: "form",
          title: "Deploy settings",
          message: "Fill these in.",
          schema: {
            type: "object",
            required: ["name", "replicas"],
            properties: {
              name: { type: "string", title: "Name" },
              replicas: { type: "integer", title: "Replicas" },
              region: { enum: ["eu", "us"], enumNames: ["Europe", "United States"], default: "us", title: "Region" },
              tags: { type: "array", items: { type: "string" }, title: "Tags" },
              dry: { type: "boolean", title: "Dry run" },
            },
          },
        },
      },
    };
    const command = { id: "c", reason: "Needed to list files", subject: { type: "command", argv: ["ls", "-la"], cwd: "/work" }, suggestions: [{ label: "Always allow ls", rule: { argv: ["ls"] } }] };
    await withFixture({ kind: "approval", data: { requests: [form, command], capabilities: { persist_rules: true, cancel_turn: false } } }, async (page) => {
      const card = page.locator("[data-approval=f]");
      await card.getByRole("button", { name: "Submit" }).click();
      await card.getByRole("alert").filter({ hasText: "Replicas is required." }).waitFor();
      await card.getByLabel("Name *").fill("web");
      await card.getByLabel("Replicas *").fill("2.5");
      await card.getByRole("button", { name: "Submit" }).click();
      await card.getByRole("alert").filter({ hasText: "Replicas must be a valid integer." }).waitFor();
      await card.getByLabel("Replicas *").fill("3");
      await card.getByLabel("Tags").fill("a\nb");
      await card.getByLabel("Dry run").check();
      await card.getByRole("button", { name: "Submit" }).click();
      await page.screenshot({ path: join(shots, "approval.png") });
      const c = page.locator("[data-approval=c]");
      expect(await c.getByRole("button", { name: "Cancel turn" }).getAttribute("title")).toBe("This chat doesn't support cancelling a turn");
      await c.getByRole("button", { name: "Always allow ls" }).click();
      const responses = await page.evaluate(() => (window as unknown as { __responses: unknown[] }).__responses);
      expect(responses).toEqual([
        { type: "allow", scope: { type: "once" }, updated_input: { answers: {}, fields: { name: "web", replicas: 3, region: "us", tags: ["a", "b"], dry: true } } },
        { type: "allow", scope: { type: "persist", rule: { argv: ["ls"] } } },
      ]);
      expect(await c.getByRole("button", { name: "Allow once" }).isDisabled()).toBe(true);
    });
  });

  it("a diff of five 1000-line files shows four capped at 800 lines and folds the fifth", async () => {
    const file = (n: number) =>
      `diff --git a/src/f${n}.ts b/src/f${n}.ts\n--- a/src/f${n}.ts\n+++ b/src/f${n}.ts\n@@ -0,0 +1,1000 @@\n` +
      Array.from({ length: 1000 }, (_, i) => `+export const a${i} = "${n}";`).join("\n");
    const diff = [1, 2, 3, 4, 5].map(file).join("\n");
    await withFixture({ kind: "diff", data: { diff } }, async (page) => {
      await page.locator(".cx-diff-file").first().waitFor();
      expect(await page.locator(".cx-diff-file").count()).toBe(4);
      expect(await page.locator(".cx-diff-file").first().locator(".diff-code-insert").count()).toBe(800);
      expect(await page.getByText("800 of 1000 lines").count()).toBe(4);
      await page.getByText("1 more file · 1000 lines").waitFor();
      expect(await page.locator(".cx-diff-fold li").innerText()).toContain("src/f5.ts");
      await page.locator(".cx-diff-file").first().locator(".hljs-keyword").first().waitFor();
      await page.getByRole("button", { name: "Show all 1000 lines" }).first().click();
      expect(await page.locator(".cx-diff-file").first().locator(".diff-code-insert").count()).toBe(1000);
      await page.getByRole("button", { name: "Show all", exact: true }).click();
      expect(await page.locator(".cx-diff-file").count()).toBe(5);
    });
    await withFixture({ kind: "diff", data: { diff: "not a diff\n+ added\n- removed\n@@ hunk" } }, async (page) => {
      await page.locator(".cx-diff-plain").waitFor();
      expect(await page.locator(".cx-diff-plain [data-tone=add]").count()).toBe(1);
    });
  });
});
