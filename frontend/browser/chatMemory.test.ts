// What a closed chat leaves reachable in the page's heap: its kept copy only, never its
// synchroniser nor its screen's state (which hold its whole timeline and more).
import { describe, expect, it } from "vitest";
import { attachedSubscription, floodItems, openChat, pushFlood } from "./fakeChats";
import { browserSuite } from "./harness";
import { reachableHeap } from "./heapSnapshot";

const { withPage } = browserSuite();

// The open chat's synchroniser state and the kept copy of a chat, by their fields.
const syncState = ["timeline", "restoredFromMemory", "capabilities", "attach"];
const keptCopy = ["timeline", "meta", "lastSeq", "savedAtMs"];

describe("a closed chat's memory", () => {
  it("after the chat closes only its kept copy stays reachable", async () => {
    const bridge = { machines: {}, chats: { chats: [{ id: "s1", title: "Echo chat" }] } };
    await withPage({ bridge }, async (page) => {
      await page.getByRole("heading", { name: "Echo chat" }).waitFor();
      const marker = "closed-chat-marker";
      await pushFlood(page, floodItems(await attachedSubscription(page), 3, 5, marker), 100, marker);
      // The probe sees the open chat's state: it would see it after the close too.
      expect((await reachableHeap(page)).reachableWith(syncState)).toBeGreaterThan(0);

      await page.getByRole("button", { name: "New chat", exact: true }).first().click();
      await expect.poll(() => page.getByRole("heading", { name: "Echo chat" }).count()).toBe(0);
      const heap = await reachableHeap(page);
      expect(heap.reachableWith(syncState)).toBe(0);
      // The kept copies that draw the chat at once when it opens again stay.
      expect(heap.reachableWith(keptCopy)).toBeGreaterThan(0);
    }, openChat("s1"));
  });
});
