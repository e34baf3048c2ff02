// Outside text, images and links drawn safely: direction controls isolated everywhere and shown
// where a person decides, images past the pixel bound never decoded, and links whose text reads
// as another address showing where they go.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Server } from "node:http";
import { crc32, deflateSync } from "node:zlib";
import type { Browser, Page } from "playwright-core";
import { fakeBridgeScript, launch, browserSuite } from "./harness";
import { buildFixtures, openFixture, serveFixtures } from "./fixtureHarness";
import { openChat } from "./fakeChats";
import { openerCalls } from "./inert";

const rlo = "\u202E";
const png1x1 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
// The header of a 16 000 × 16 000 PNG, followed by data no decoder gets to see.
const hugePng = (() => {
  const be32 = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
  const head = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, ...be32(13), 0x49, 0x48, 0x44, 0x52, ...be32(16000), ...be32(16000), 8, 6, 0, 0, 0, 0, 0, 0, 0];
  return btoa(String.fromCharCode(...head, ...new Array(64).fill(0)));
})();

/** A real PNG, black and white, of `side` × `side` pixels: a few kilobytes for any size. */
function blankPng(side: number): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(side, 0);
  header.writeUInt32BE(side, 4);
  header[8] = 1; // one bit a pixel, grey
  const row = 1 + Math.ceil(side / 8);
  const pixels = deflateSync(Buffer.alloc(row * side));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header), chunk("IDAT", pixels), chunk("IEND", Buffer.alloc(0))]);
}

/** Text nodes holding a direction control whose element does not isolate it, as "tag.class: text". */
const unisolated = (page: Page) =>
  page.evaluate(() => {
    const out: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!/[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/.test(n.nodeValue ?? "")) continue;
      const el = n.parentElement;
      if (!el) continue;
      const bidi = getComputedStyle(el).unicodeBidi;
      // Alone in a block, the text is a paragraph of its own: it turns nothing around it.
      const aloneInBlock = getComputedStyle(el).display === "block" && el.childNodes.length === 1;
      if (bidi !== "isolate" && bidi !== "plaintext" && !aloneInBlock) out.push(`${el.tagName.toLowerCase()}.${el.className}: ${n.nodeValue}`);
    }
    return out;
  });

describe("outside text in the chat view", () => {
  const { withPage } = browserSuite();

  it("isolates every text holding a direction control, shows them in work rows, and draws no image past the bound", async () => {
    let n = 0;
    const item = (payload: unknown) => {
      n += 1;
      return { item_id: `i${n}`, turn_id: "t1", started_at_ms: Date.now() - 60_000 + n * 1000, ended_at_ms: Date.now() - 60_000 + n * 1000 + 10, payload };
    };
    const items = [
      item({
        type: "user_message",
        content: [
          { type: "text", text: `Please look at the ${rlo}fdp.exe invoice` },
          { type: "file_reference", path: `docs/${rlo}txt.sh`, workspace_path: `/work/${rlo}omed` },
          { type: "image", media_type: "image/png", base64: png1x1 },
          { type: "image", media_type: "image/png", base64: hugePng },
        ],
      }),
      item({ type: "tool_call", name: "Read", kind: "read", input: { path: `notes/${rlo}txt.sh` }, output: "fine" }),
      item({ type: "command_exec", command: `cat ${rlo}gnp.sh`, cwd: "/work/demo", output: `a${rlo}b\n`, exit_code: 0 }),
      item({ type: "file_change", path: `src/${rlo}txt.sh`, diff: { unified: `--- a/src/x\n+++ b/src/x\n@@ -1 +1 @@\n-a\n+b\n`, synthetic_hunks: false } }),
      item({ type: "agent_message", content: [{ type: "text", text: `Done: see **${rlo}txt.sh** and [the ${rlo}link](https://example.com/x).` }] }),
    ];
    const bridge = {
      machines: {},
      chats: { chats: [{ id: "s1", title: `Title ${rlo}desrever`, items, fields: { workspace_path: `/work/${rlo}omed` } }, { id: "s2", title: `Other ${rlo}eltit` }] },
    };
    await withPage({ bridge, viewport: { width: 1280, height: 800 } }, async (page, problems) => {
      await page.getByText("Please look at the", { exact: false }).first().waitFor();
      await page.getByRole("button", { name: /Read/ }).first().waitFor();
      // The work rows a person decides on show each control as a mark instead of obeying it.
      const read = page.locator(".cx-row-detail").filter({ hasText: "Read" }).first();
      expect(await read.innerText()).toContain("U+202E");
      expect(await read.evaluate((el) => el.textContent?.includes("\u202E"))).toBe(false);
      await read.getByRole("button").first().click();
      expect(await read.locator(".cx-row-summary dd").first().innerText()).toBe("notes/U+202Etxt.sh");
      const edited = page.locator(".cx-edit-file").first();
      expect(await edited.innerText()).toContain("U+202Etxt.sh");
      const chip = page.locator(".cx-ref-chip").first();
      expect(await chip.innerText()).toContain("U+202E");
      expect(await chip.getAttribute("title")).toContain("[U+202E]");
      // Everywhere else the text is isolated: its override ends with its element.
      await expect.poll(() => unisolated(page)).toEqual([]);
      // The small image is drawn; the huge one is not decoded, only named with its size.
      await expect.poll(() => page.locator(`img[src^="data:image/png;base64,${png1x1.slice(0, 12)}"]`).count()).toBeGreaterThan(0);
      await page.getByText("Image too large to show here (16,000 × 16,000 pixels)", { exact: false }).first().waitFor();
      expect(await page.locator(`img[src*="${hugePng.slice(0, 40)}"]`).count()).toBe(0);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });
});

let server: { server: Server; origin: string };
let open: { server: Server; origin: string };
let browser: Browser;
let closeBrowser: () => Promise<void>;
let bridge = "";

beforeAll(async () => {
  await buildFixtures();
  bridge = fakeBridgeScript();
  server = await serveFixtures(true);
  open = await serveFixtures(false);
  ({ browser, close: closeBrowser } = await launch());
});

afterAll(async () => {
  await closeBrowser?.();
  await new Promise((r) => server?.server.close(r));
  await new Promise((r) => open?.server.close(r));
});

async function withFixture(fixture: { kind: string; data: unknown }, fn: (page: Page, problems: string[]) => Promise<void>, strict = true) {
  const { context, page, problems } = await openFixture(browser, strict ? server.origin : open.origin, bridge, fixture, {});
  try {
    await fn(page, problems);
  } finally {
    await context.close();
  }
}

describe("outside text in approval cards and links", () => {
  it("an approval shows every direction control in what it asks as a visible mark", async () => {
    const requests = [
      { id: "w", subject: { type: "file_write", path: `reports/…${rlo}txt.sh` }, reason: `Keeps ${rlo}gol the log`, suggestions: [] },
      { id: "c", subject: { type: "command", argv: ["sh", `run${rlo}gnp.sh`], cwd: `/work/${rlo}omed` }, suggestions: [] },
      { id: "q", subject: { type: "question", prompt: `Delete ${rlo}txt.sh?`, options: [`Yes ${rlo}on`] }, suggestions: [] },
    ];
    await withFixture({ kind: "approval", data: { requests, capabilities: {} } }, async (page, problems) => {
      const write = page.locator("[data-approval=w]");
      await write.waitFor();
      // Read as drawn, the name ends in ".sh", as the file does; the override is a mark.
      expect(await write.locator(".cx-appr-path").innerText()).toBe("reports/…U+202Etxt.sh");
      expect(await write.locator(".cx-bidi-mark").first().getAttribute("title")).toBe("Hidden text-direction character: right-to-left override (U+202E)");
      for (const id of ["w", "c", "q"]) {
        const card = page.locator(`[data-approval=${id}]`);
        expect(await card.evaluate((el) => el.textContent?.includes("\u202E")), id).toBe(false);
        expect(await card.innerText(), id).toContain("U+202E");
      }
      expect(await page.locator("[data-approval=c] .cx-appr-command").innerText()).toBe("sh runU+202Egnp.sh");
      expect(problems).toEqual([]);
    });
  });

  it("a link whose text reads as another address shows its real host beside it and on hover", async () => {
    const text = [
      "Open [https://github.com/acme/web](https://evil.example/steal) now.",
      "Read [the docs](https://example.com/docs) and [github.com/acme](https://github.com/acme/web).",
    ].join("\n\n");
    await withFixture({ kind: "markdown", data: { texts: [text] } }, async (page, problems) => {
      const fake = page.getByRole("link", { name: "https://github.com/acme/web" });
      await fake.waitFor();
      expect(await fake.getAttribute("title")).toBe("Opens evil.example: https://evil.example/steal");
      expect(await fake.evaluate((el) => el.nextElementSibling?.textContent)).toBe(" (evil.example)");
      const docs = page.getByRole("link", { name: "the docs" });
      expect(await docs.getAttribute("title")).toBe("https://example.com/docs");
      const same = page.getByRole("link", { name: "github.com/acme", exact: true });
      expect(await same.getAttribute("title")).toBe("https://github.com/acme/web");
      expect(await page.locator(".cx-link-host").count()).toBe(1);
      expect(problems).toEqual([]);
    });
  });

  it("a web image past the bound is a link to open it, never drawn", async () => {
    const text = "![scan](https://img.example/huge.png) and ![dot](https://img.example/dot.png)";
    await withFixture({ kind: "markdown", data: { texts: [text] } }, async (page, problems) => {
      await page.route("https://img.example/**", (route) =>
        route.fulfill({ contentType: "image/png", body: blankPng(route.request().url().endsWith("huge.png") ? 16000 : 4) }),
      );
      await page.getByRole("button", { name: /scan · img\.example/ }).click();
      await page.getByRole("button", { name: /dot · img\.example/ }).click();
      const open = page.getByRole("link", { name: "Open image" });
      await open.waitFor();
      expect(await open.getAttribute("title")).toBe("https://img.example/huge.png");
      expect(await page.locator("[data-image-undrawn]").innerText()).toContain("scan · Image too large to show here (16,000 × 16,000 pixels)");
      await page.locator('img[src="https://img.example/dot.png"]').waitFor();
      expect(await page.locator('img[src="https://img.example/huge.png"]').count()).toBe(0);
      await open.click();
      expect(await openerCalls(page)).toEqual(["https://img.example/huge.png"]);
      expect(problems).toEqual([]);
    }, false);
  });
});
