// The composer in Chromium: image attachments (only raster images are taken, an SVG is refused
// with the notice, and the images of one draft stay under the size cap, also when two pastes
// arrive before the first is read), the keys of its pickers, and the message box's height.
import { describe, expect, it } from "vitest";
import type { Locator } from "playwright-core";
import { failNext, gwCalls, openChat } from "./fakeChats";
import { browserSuite } from "./harness";

const { withPage } = browserSuite();

const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Images chat" }] } };

type FileSpec = { name: string; type: string; b64?: string; size?: number };

/** Pastes of files, one paste event per group, all dispatched in the same task. */
const pasteFiles = (box: Locator, groups: FileSpec[][]) =>
  box.evaluate((el, groups) => {
    for (const files of groups) {
      const dt = new DataTransfer();
      for (const f of files) {
        const bytes = f.b64 !== undefined ? Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0)) : new Uint8Array(f.size ?? 0);
        dt.items.add(new File([bytes], f.name, { type: f.type }));
      }
      el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    }
  }, groups);

const MB = 1024 * 1024;

describe("composer", () => {
  it("takes raster images only, and keeps a draft's images under 32 MB in all", async () => {
    await withPage({ bridge }, async (page) => {
      const box = page.getByRole("textbox", { name: "Message" });
      await box.waitFor();
      const thumbs = page.locator(".cx-composer-thumb");
      const notice = page.locator(".cx-composer-error");
      // An SVG beside a PNG: the PNG is attached, the SVG is refused.
      await pasteFiles(box, [[{ name: "dot.png", type: "image/png", b64: png }, { name: "evil.svg", type: "image/svg+xml", b64: btoa('<svg onload="window.__xss=1"/>') }]]);
      await page.getByRole("button", { name: "Remove dot.png" }).waitFor();
      expect(await notice.innerText()).toBe("Only images can be attached");
      expect(await page.getByRole("button", { name: "Remove evil.svg" }).count()).toBe(0);
      expect(await thumbs.locator("img").getAttribute("src")).toBe(`data:image/png;base64,${png}`);
      // One image over the cap is not even read.
      await page.locator(".cx-composer-row input[type=file]").evaluate((el: HTMLInputElement, size) => {
        const dt = new DataTransfer();
        dt.items.add(new File([new Uint8Array(size)], "huge.png", { type: "image/png" }));
        el.files = dt.files;
        el.dispatchEvent(new Event("change", { bubbles: true }));
      }, 33 * MB);
      await expect.poll(() => notice.innerText()).toBe("Images can be attached up to 32 MB in all");
      // Two pastes of 17 MB in a row: the second would take the draft past the cap while the
      // first is still being read.
      await pasteFiles(box, [[{ name: "first.png", type: "image/png", size: 17 * MB }], [{ name: "second.png", type: "image/png", size: 17 * MB }]]);
      await page.getByRole("button", { name: "Remove first.png" }).waitFor({ timeout: 20_000 });
      await page.waitForTimeout(500);
      expect(await thumbs.count()).toBe(2);
      expect(await page.getByRole("button", { name: "Remove second.png" }).count()).toBe(0);
      expect(await notice.innerText()).toBe("Images can be attached up to 32 MB in all");
      // Removing the big one makes room again.
      await page.getByRole("button", { name: "Remove first.png" }).click();
      await pasteFiles(box, [[{ name: "dot2.png", type: "image/png", b64: png }]]);
      await page.getByRole("button", { name: "Remove dot2.png" }).waitFor();
      await box.fill("two dots");
      await box.press("Enter");
      await expect.poll(() => gwCalls(page, "session.prompt")).toHaveLength(1);
      const [sent] = await gwCalls(page, "session.prompt");
      expect(sent?.content).toEqual([
        { type: "image", media_type: "image/png", base64: png },
        { type: "image", media_type: "image/png", base64: png },
        { type: "text", text: "two dots" },
      ]);
      expect(await page.evaluate(() => (window as unknown as { __xss?: number }).__xss)).toBeUndefined();
    }, openChat("s1"));
  });

  it("counts the images of a send that has not settled: a refused send brings them back within the cap", async () => {
    await withPage({ bridge }, async (page) => {
      const box = page.getByRole("textbox", { name: "Message" });
      await box.waitFor();
      const notice = page.locator(".cx-composer-error");
      await pasteFiles(box, [[{ name: "first.png", type: "image/png", size: 17 * MB }]]);
      await page.getByRole("button", { name: "Remove first.png" }).waitFor({ timeout: 20_000 });
      // The send waits on the gateway and is then refused; meanwhile another 17 MB is pasted.
      await failNext(page, "session.prompt", { type: "rpc", code: -32000, message: "agent is busy" });
      const release = await page.evaluateHandle(() => (window as unknown as { __fakeBridge: { hold(c: string): { release(): void } } }).__fakeBridge.hold("gw_request"));
      await box.fill("big one");
      await box.press("Enter");
      await expect.poll(() => page.getByRole("button", { name: "Remove first.png" }).count()).toBe(0);
      await pasteFiles(box, [[{ name: "second.png", type: "image/png", size: 17 * MB }]]);
      await expect.poll(() => notice.innerText()).toBe("Images can be attached up to 32 MB in all");
      await release.evaluate((h) => h.release());
      await page.getByRole("button", { name: "Remove first.png" }).waitFor({ timeout: 20_000 });
      await expect.poll(() => box.inputValue()).toBe("big one");
      expect(await page.getByRole("button", { name: "Remove second.png" }).count()).toBe(0);
    }, openChat("s1"));
  });

  it("Enter in an open @ picker with nothing to choose sends nothing; once the picker is closed it sends; files show their matched letters", async () => {
    await withPage({ bridge: { ...bridge, chats: { ...bridge.chats, files: ["src/login.ts"] } } }, async (page, problems) => {
      const box = page.getByRole("textbox", { name: "Message" });
      await box.waitFor();
      await box.fill("see @zzz");
      const picker = page.getByRole("listbox", { name: "Agents, chats and workspace files" });
      await picker.getByText("Nothing matches zzz").waitFor();
      await box.press("Enter");
      await page.waitForTimeout(300);
      expect(await gwCalls(page, "session.prompt")).toEqual([]);
      expect(await box.inputValue()).toBe("see @zzz");
      // A file's matched letters are in bold: in its name, else along its whole path.
      await box.fill("see @gin");
      const row = picker.getByRole("option", { name: /login\.ts/ });
      await expect.poll(() => row.locator("b").allInnerTexts()).toEqual(["g", "i", "n"]);
      await box.fill("see @c/l");
      await expect.poll(() => row.locator("b").allInnerTexts()).toEqual(["l", "c"]);
      await box.fill("see @zzz");
      await picker.getByText("Nothing matches zzz").waitFor();
      await box.press("Escape");
      expect(await picker.count()).toBe(0);
      await box.press("Enter");
      await expect.poll(() => gwCalls(page, "session.prompt")).toHaveLength(1);
      const [sent] = await gwCalls(page, "session.prompt");
      expect(sent?.content).toEqual([{ type: "text", text: "see @zzz" }]);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("\"/\" in a chat without commands lists none and says so; Enter still sends the text", async () => {
    await withPage({ bridge }, async (page, problems) => {
      const box = page.getByRole("textbox", { name: "Message" });
      await box.waitFor();
      await box.fill("/co");
      const list = page.getByRole("listbox", { name: "Commands" });
      await list.getByText("Nothing matches /co").waitFor();
      await box.press("Enter");
      await expect.poll(() => gwCalls(page, "session.prompt")).toHaveLength(1);
      expect((await gwCalls(page, "session.prompt"))[0]?.content).toEqual([{ type: "text", text: "/co" }]);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("a select-all made right after an edit is kept: the typing that follows replaces the whole text", async () => {
    await withPage({ bridge }, async (page, problems) => {
      const box = page.getByRole("textbox", { name: "Message" });
      await box.waitFor();
      await box.focus();
      // An edit re-renders the box; the user selects everything in the same task and types on
      // a frame later (as a select-all then a key press can fall on either side of a frame).
      const value = await box.evaluate(async (el: HTMLTextAreaElement) => {
        document.execCommand("insertText", false, "say /rev");
        el.select();
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        document.execCommand("insertText", false, "look at");
        return el.value;
      });
      expect(value).toBe("look at");
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("a select-all typed over with the same text ends the selection: the picker it names opens", async () => {
    await withPage({ bridge }, async (page, problems) => {
      const box = page.getByRole("textbox", { name: "Message" });
      await box.fill("/co");
      const list = page.getByRole("listbox", { name: "Commands" });
      await list.waitFor();
      // The context menu's Select all (or a fill) selects the whole text; typing the same text
      // over it leaves the value as it was, so no change reaches the box's handler.
      await box.evaluate((el: HTMLTextAreaElement) => el.select());
      await expect.poll(() => list.count()).toBe(0);
      await box.evaluate(() => document.execCommand("insertText", false, "/co"));
      await list.waitFor();
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });

  it("the message box grows with its text, and again when its column narrows with nothing re-rendered", async () => {
    await withPage({ bridge }, async (page, problems) => {
      const box = page.getByRole("textbox", { name: "Message" });
      await box.waitFor();
      const height = () => box.evaluate((el) => el.getBoundingClientRect().height);
      const oneLine = await height();
      await box.fill("a few words that fit on one line");
      expect(await height()).toBe(oneLine);
      // Narrowed by the page's layout alone (no render of the composer, no window resize): the
      // text wraps and the box follows it.
      await box.evaluate((el) => ((el.closest(".cx-composer-field") as HTMLElement).style.width = "120px"));
      await expect.poll(height).toBeGreaterThan(oneLine);
      expect(problems).toEqual([]);
    }, openChat("s1"));
  });
});
