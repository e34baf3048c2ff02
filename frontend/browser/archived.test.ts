import { beforeAll, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { browserSuite } from "./harness";

const { withPage } = browserSuite();
const shots = resolve(import.meta.dirname, "..", "test-results");
beforeAll(() => mkdirSync(shots, { recursive: true }));

type Fake = { gateway: { requests(m?: string): Array<{ params: Record<string, unknown> }> } };
const gwParams = (page: Page, method: string) =>
  page.evaluate((m) => (window as unknown as { __fakeBridge: Fake }).__fakeBridge.gateway.requests(m).map((r) => r.params), method);

const hour = 3_600_000;
const pixel = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

function archivedScenario() {
  const now = Date.now();
  return {
    machines: {},
    chats: {
      chats: [
        { id: "s1", title: "Old plan", host: "local", fields: { workspace_path: "/work/demo", created_at_ms: now - 5 * hour, last_activity_ms: now - 4 * hour, hidden_at: now - 2 * hour, agent_info: { id: "echo", display_name: "Echo", icon_light: pixel } } },
        { id: "s2", title: "Docs pass", host: "local", fields: { workspace_path: "/work/site", created_at_ms: now - 9 * hour, last_activity_ms: now - 8 * hour, workspace_hidden_at: now - 3 * hour, agent_info: { id: "web", icon_light: "https://example.com/icon.png" } } },
        { id: "s3", title: "Live one", host: "local", fields: { workspace_path: "/work/demo", created_at_ms: now - hour, last_activity_ms: now - hour } },
      ],
      workspaces: { local: [{ path: "/work/site", hidden_at: now - 3 * hour }, { path: "/work/demo" }] },
    },
  };
}

const openArchived = async (page: Page) => {
  await page.addInitScript(() => sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "utility", which: "archived" }], index: 0 })));
};

describe("the Archived screen in Chromium", () => {
  it("lists archived projects and chats per machine and restores them", async () => {
    await withPage({ bridge: archivedScenario() }, async (page, problems) => {
      const machine = page.getByRole("region", { name: "This machine" });
      await machine.getByRole("heading", { name: "Projects" }).waitFor();
      await machine.getByRole("heading", { name: "Chats" }).waitFor();
      await machine.getByText("1 chat", { exact: true }).waitFor();
      expect(await machine.getByRole("button", { name: "Live one" }).count()).toBe(0);
      // Agents show their icon (image data only; an address is never fetched: its name's first letter instead).
      expect(await machine.getByRole("img", { name: "Echo" }).locator("img:visible").getAttribute("src")).toBe(pixel);
      const other = machine.getByRole("img", { name: "Agent" });
      expect([await other.locator("img").count(), await other.innerText()]).toEqual([0, "A"]);
      await page.screenshot({ path: join(shots, "archived.png") });
      const lists = await gwParams(page, "session.list");
      expect(lists.some((p) => p.include_hidden === true)).toBe(true);

      await machine.getByRole("listitem").filter({ hasText: "Old plan" }).getByRole("button", { name: "Restore" }).click();
      await page.getByText("Restored “Old plan”").waitFor();
      expect(await gwParams(page, "session.set_hidden")).toEqual([{ session_id: "s1", hidden: false }]);
      await machine.getByRole("button", { name: "Old plan" }).waitFor({ state: "detached" });

      await machine.getByRole("listitem").filter({ hasText: "site" }).getByRole("button", { name: "Restore" }).click();
      await page.getByText("Restored site (1 chat)").waitFor();
      expect(await gwParams(page, "workspace.set_hidden")).toEqual([{ path: "/work/site", hidden: false }]);
      await page.getByText("Nothing archived").waitFor();
      await page.getByText("It moves here and can be restored any time.").waitFor();
      expect(problems).toEqual([]);
    }, openArchived);
  });

  it("opening an archived chat restores it and shows the chat", async () => {
    await withPage({ bridge: archivedScenario() }, async (page) => {
      await page.getByRole("button", { name: "Old plan" }).click();
      await page.locator('[data-chat="local:s1"]').waitFor();
      expect(await gwParams(page, "session.set_hidden")).toEqual([{ session_id: "s1", hidden: false }]);
    }, openArchived);
  });
});
