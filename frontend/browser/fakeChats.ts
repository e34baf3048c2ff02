// Steering the fake gateway's chats from a browser test: what the page sent, the echo agent's
// next step, and the chat the page opens first.
import { expect } from "vitest";
import type { Page } from "playwright-core";

type Fake = {
  gateway: { requests(m?: string): Array<{ params: Record<string, unknown> }>; failNext(h: string, m: string, e: unknown): void };
};
type Chats = { step(): boolean; flush(): void };

/** Opens the chat with this id on the machine "local" when the page loads. */
export const openChat = (sessionId: string) => async (page: Page) => {
  await page.addInitScript((id) => {
    sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "chat", hostId: "local", sessionId: id }], index: 0 }));
  }, sessionId);
};

/** The arguments of every call of a native command so far. */
export const calls = (page: Page, cmd: string) =>
  page.evaluate((c) => (window as unknown as { __fakeBridge: { callsOf(c: string): unknown[] } }).__fakeBridge.callsOf(c), cmd);
/** The parameters of every call of a gateway method so far. */
export const gwCalls = (page: Page, method: string) =>
  page.evaluate((m) => (window as unknown as { __fakeBridge: Fake }).__fakeBridge.gateway.requests(m).map((r) => r.params), method);
/** The subscription of the chat's latest attach, once the page has asked for one (the composer
 * can be on screen before the attach goes out). */
export async function attachedSubscription(page: Page): Promise<string> {
  let sub: string | undefined;
  await expect
    .poll(async () => {
      sub = ((await gwCalls(page, "session.attach")).at(-1) as { subscription_id?: string } | undefined)?.subscription_id;
      return sub !== undefined;
    })
    .toBe(true);
  return sub!;
}
/** The gateway method's next call fails with this error. */
export const failNext = (page: Page, method: string, error: unknown) =>
  page.evaluate(([m, e]) => (window as unknown as { __fakeBridge: Fake }).__fakeBridge.gateway.failNext("local", m as string, e), [method, error] as const);
/** Sends the echo agent's next queued event. */
export const step = (page: Page) => page.evaluate(() => (window as unknown as { __fakeChats: Chats }).__fakeChats.step());
/** Sends every queued event of the echo agent. */
export const flush = (page: Page) => page.evaluate(() => (window as unknown as { __fakeChats: Chats }).__fakeChats.flush());

/** Live events of agent messages streamed in `deltas` deltas each into the subscription, seqs
 * after `afterSeq`, every message started and completed; the last message's text ends with `end`. */
export function floodItems(subscription: string, messages: number, deltas: number, end: string, afterSeq = 1000, prefix = "flood") {
  const items: unknown[] = [];
  let seq = afterSeq;
  const event = (payload: unknown) => {
    seq += 1;
    items.push({ host_id: "local", method: "event", params: { subscription_id: subscription, seq, event: { seq, at_ms: 1_700_000_000_000 + seq, payload } } });
  };
  for (let m = 0; m < messages; m += 1) {
    const item = `${prefix}-${m}`;
    event({ type: "item_started", item_id: item, turn_id: `${prefix}-turn`, item: { type: "agent_message", content: [{ type: "text", text: "" }] } });
    let said = "";
    for (let d = 0; d < deltas; d += 1) {
      said += `word${d} `;
      event({ type: "item_delta", item_id: item, delta: { text: `word${d} ` } });
    }
    if (m === messages - 1) said += end;
    event({ type: "item_completed", item_id: item, turn_id: `${prefix}-turn`, item: { type: "agent_message", content: [{ type: "text", text: said }] } });
  }
  return items;
}

/** Sends `items` in batches of `perBatch`, each in its own task as the native channel does, until
 * `end` is on the page; how long the page took to take them all and to show `end`, and whether
 * "Jump to latest" showed at any moment. */
export const pushFlood = (page: Page, items: unknown[], perBatch: number, end: string) =>
  page.evaluate(
    ([all, size, marker]) =>
      new Promise<{ takenMs: number; shownMs: number; jumpShown: boolean }>((resolve) => {
        const b = (window as unknown as { __fakeBridge: { pushGatewayBatch(i: unknown[]): void } }).__fakeBridge;
        const start = performance.now();
        let jumpShown = false;
        const watch = new MutationObserver(() => {
          if ([...document.querySelectorAll("button")].some((x) => x.textContent?.trim() === "Jump to latest")) jumpShown = true;
        });
        watch.observe(document.body, { childList: true, subtree: true });
        const send = (at: number) => {
          if (at < all.length) {
            b.pushGatewayBatch(all.slice(at, at + size));
            setTimeout(() => send(at + size), 0);
            return;
          }
          const takenMs = performance.now() - start;
          const look = () => {
            if (!document.body.innerText.includes(marker)) {
              setTimeout(look, 20);
              return;
            }
            watch.disconnect();
            resolve({ takenMs, shownMs: performance.now() - start, jumpShown });
          };
          look();
        };
        send(0);
      }),
    [items, perBatch, end] as const,
  );

/** The first row of the chat's list that shows and how far its top lies from the list's: what the person is reading. */
export const readingAnchor = (page: Page) =>
  page.locator(".cx-chat-list").evaluate((list) => {
    const top = list.getBoundingClientRect().top;
    const row = [...list.querySelectorAll<HTMLElement>("[data-row-key]")].find((r) => r.getBoundingClientRect().bottom > top + 1);
    return row ? { key: row.dataset.rowKey, offset: row.getBoundingClientRect().top - top } : null;
  });

/** Resolves once the chat's list has held its scroll position and its height for ten frames: a wheel's scroll and the list's re-measuring of rows are over. */
export const scrollSettled = (page: Page) =>
  page.locator(".cx-chat-list").evaluate(
    (list) =>
      new Promise<void>((done) => {
        let last = list.scrollTop;
        let lastHeight = list.scrollHeight;
        let still = 0;
        const tick = () => {
          still = list.scrollTop === last && list.scrollHeight === lastHeight ? still + 1 : 0;
          last = list.scrollTop;
          lastHeight = list.scrollHeight;
          if (still >= 10) done();
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
  );

/** Expects the list to show what `before` said it showed: the same row at the same place, to the pixel. */
export async function expectSameReading(page: Page, before: Awaited<ReturnType<typeof readingAnchor>>) {
  await scrollSettled(page);
  const now = await readingAnchor(page);
  expect(now?.key).toBe(before?.key);
  expect(Math.abs((now?.offset ?? 0) - (before?.offset ?? 0))).toBeLessThanOrEqual(1);
}
