// Steering the fake gateway's chats from a browser test: what the page sent, the echo agent's
// next step, and the chat the page opens first.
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
/** The gateway method's next call fails with this error. */
export const failNext = (page: Page, method: string, error: unknown) =>
  page.evaluate(([m, e]) => (window as unknown as { __fakeBridge: Fake }).__fakeBridge.gateway.failNext("local", m as string, e), [method, error] as const);
/** Sends the echo agent's next queued event. */
export const step = (page: Page) => page.evaluate(() => (window as unknown as { __fakeChats: Chats }).__fakeChats.step());
/** Sends every queued event of the echo agent. */
export const flush = (page: Page) => page.evaluate(() => (window as unknown as { __fakeChats: Chats }).__fakeChats.flush());
