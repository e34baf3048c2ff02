// The framework's channel on top of the real internals script (as the window injects it),
// driven through the script's delivery function the way the native side calls it.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Channel } from "@palvenor/framework";

interface Injected {
  top?: unknown;
  addEventListener?: EventTarget["addEventListener"];
  postMessage?: (data: unknown) => void;
  posted?: unknown[];
  webkit: { messageHandlers: { palvenor: { postMessage(text: string): void }; palvenor_pull: { postMessage(text: string): Promise<unknown> } } };
  __PALVENOR_INTERNALS__?: unknown;
  __PALVENOR_DELIVER__?: (kind: string, id: number, flag: number | boolean | null, encoding: string, data: string) => void;
}

// The pull is never answered unless a case gives its own: the cases deliver through the
// delivery function.
function injectInternals(
  pull: (token: string) => Promise<unknown> = () => new Promise(() => {}),
  post: (text: string) => void = () => {},
): Injected {
  const source = readFileSync(resolve(import.meta.dirname, "../../../framework/gtk/internals.js"), "utf8")
    .replaceAll("@PALV_SCHEME@", "palv")
    .replaceAll("@PALV_TOKEN@", "t")
    .replaceAll("@PALV_ROAD@", "windows")
    .replaceAll("@PALV_PLATFORM@", "linux")
    .replaceAll("@PALV_LABEL@", "main");
  const win: Injected = { webkit: { messageHandlers: { palvenor: { postMessage: post }, palvenor_pull: { postMessage: pull } } } };
  win.top = win;
  // A message posted to the window comes in a task of its own, as in a browser.
  const events = new EventTarget();
  win.addEventListener = events.addEventListener.bind(events);
  win.posted = [];
  win.postMessage = (data) => {
    win.posted!.push(data);
    setTimeout(() => events.dispatchEvent(new MessageEvent("message", { data })));
  };
  new Function("window", "location", source)(win, { protocol: "palv:", host: "localhost" });
  (window as unknown as { __PALVENOR_INTERNALS__?: unknown }).__PALVENOR_INTERNALS__ = win.__PALVENOR_INTERNALS__;
  return win;
}

afterEach(() => vi.unstubAllGlobals());

describe("channel delivery", () => {
  it.each([
    {
      name: "a handler that throws on a frame that filled the gap",
      frames: [[1, '"b"'], [2, '"c"'], [0, '"a"']] as Array<[number, string]>,
      throwOn: "a",
      delivered: ["a", "b", "c"],
      undecodable: 0,
      rethrown: 1,
    },
    {
      name: "an undecodable frame in the gap",
      frames: [[1, '"b"'], [0, "{not json"], [2, '"c"']] as Array<[number, string]>,
      throwOn: null,
      delivered: ["b", "c"],
      undecodable: 1,
      rethrown: 0,
    },
    {
      name: "an undecodable first frame and a throwing handler after it",
      frames: [[0, "\u0000"], [2, '"c"'], [1, '"b"']] as Array<[number, string]>,
      throwOn: "b",
      delivered: ["b", "c"],
      undecodable: 1,
      rethrown: 1,
    },
  ])("the frames behind $name still arrive in order", ({ frames, throwOn, delivered, undecodable, rethrown }) => {
    const rethrows: Array<() => void> = [];
    vi.stubGlobal("queueMicrotask", (cb: () => void) => rethrows.push(cb));
    vi.spyOn(console, "error").mockImplementation(() => {});
    const win = injectInternals();
    const seen: string[] = [];
    const errors: string[] = [];
    const channel = new Channel<string>((m) => {
      seen.push(m);
      if (m === throwOn) throw new Error("handler failed");
    });
    channel.onerror = (e) => errors.push(e.message);
    for (const [index, data] of frames) win.__PALVENOR_DELIVER__?.("c", channel.id, index, "j", data);
    expect(seen).toEqual(delivered);
    expect(errors).toHaveLength(undecodable);
    if (undecodable) expect(errors[0]).toMatch(/message \d could not be decoded/);
    expect(rethrows).toHaveLength(rethrown);
    for (const r of rethrows) expect(r).toThrow("handler failed");
  });

  it("an undecodable frame is reported on the console by default", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const win = injectInternals();
    const seen: unknown[] = [];
    const channel = new Channel<unknown>((m) => seen.push(m));
    win.__PALVENOR_DELIVER__?.("c", channel.id, 0, "b", "%%%");
    win.__PALVENOR_DELIVER__?.("c", channel.id, 1, "j", "[1]");
    expect(seen).toEqual([[1]]);
    expect(error.mock.calls.map((c) => String(c[0]))).toEqual([
      expect.stringContaining("could not be decoded"),
      expect.stringMatching(/channel \d+: message 0 could not be decoded/),
    ]);
  });

  it("a batch answered to the pull reaches its callers whole and in order before the page pulls again", async () => {
    const pulls: Array<{ token: string; answer: (v: unknown) => void }> = [];
    const win = injectInternals((token) => new Promise((answer) => pulls.push({ token, answer })));
    const internals = (win as unknown as { __PALVENOR_INTERNALS__: { invoke(cmd: string): Promise<unknown> } }).__PALVENOR_INTERNALS__;
    const seen: string[] = [];
    const microtasksRan: boolean[] = [];
    const channel = new Channel<string>((m) => {
      seen.push(m);
      let ran = false;
      queueMicrotask(() => (ran = true));
      microtasksRan.push(ran);
    });
    const reply = internals.invoke("host_list");
    expect(pulls.map((p) => p.token)).toEqual(["t"]);
    pulls[0]!.answer(JSON.stringify(["c", channel.id, 1, "j", '"b"', "r", 1, true, "j", '{"hosts":[]}', "c", channel.id, 0, "j", '"a"']));
    await expect(reply).resolves.toEqual({ hosts: [] });
    expect(seen).toEqual(["a", "b"]);
    expect(microtasksRan).toEqual([false, false]);
    // No command followed: the next pull goes in a task of its own.
    expect(pulls).toHaveLength(1);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(pulls.map((p) => p.token)).toEqual(["t", "t"]);
  });

  it("the first command a batch's callers send carries the next pull; the others go on their own", async () => {
    const order: string[] = [];
    const pulls: Array<(v: unknown) => void> = [];
    const named = (text: string) => (text === "t" ? "token" : (JSON.parse(text) as { cmd: string }).cmd);
    const win = injectInternals(
      (text) => {
        order.push(`pull ${named(text)}`);
        return new Promise((answer) => pulls.push(answer));
      },
      (text) => void order.push(`command ${named(text)}`),
    );
    const internals = (win as unknown as { __PALVENOR_INTERNALS__: { invoke(cmd: string): Promise<unknown> } }).__PALVENOR_INTERNALS__;
    const second = internals.invoke("host_list").then(() => {
      void internals.invoke("account_status");
      void internals.invoke("backend_config");
    });
    pulls[0]!(JSON.stringify(["r", 1, true, "j", "null"]));
    await second;
    expect(order).toEqual(["pull token", "command host_list", "pull account_status", "command backend_config"]);
    // The pull went with the command: no task was asked for one.
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(order).toHaveLength(4);
    expect(win.posted).toEqual([]);
    // Its batch answered, and no command after it: a bare pull, in a task of its own.
    pulls[1]!(JSON.stringify(["r", 2, true, "j", "null", "r", 3, true, "j", "null"]));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(order.slice(4)).toEqual(["pull token"]);
    expect(win.posted).toEqual(["palvenor:pull"]);
  });

  it("a message to the window that wakes the pull is not handed to the page's listeners", async () => {
    const win = injectInternals();
    const seen: unknown[] = [];
    win.addEventListener!("message", (e) => seen.push((e as MessageEvent).data));
    win.postMessage!("palvenor:pull");
    win.postMessage!("the page's own");
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(seen).toEqual(["the page's own"]);
  });

  it("a pull let go without a batch is made again", async () => {
    vi.useFakeTimers();
    try {
      const pulls: Array<(v: unknown) => void> = [];
      injectInternals(() => new Promise((answer) => pulls.push(answer)));
      pulls[0]!(undefined);
      await vi.advanceTimersByTimeAsync(1000);
      expect(pulls.length).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });
});
