import { describe, expect, it, vi } from "vitest";
import { ParseQueue, parsedTreeBudget, readReply, readRequest, refusedEntries, type ParseRequest } from "./parseQueue";
import { RenderCache } from "../../../ui/model/renderCache";

/** A queue whose worker is a list of the requests sent; trees are strings prefixed "tree:". */
function setup(maxInFlight = 2) {
  const sent: ParseRequest[] = [];
  const queue = new ParseQueue<string>((r) => sent.push(r), (u) => (typeof u === "string" && u.startsWith("tree:") ? u : null), maxInFlight);
  const answer = (text: string, tree: unknown = `tree:${text}`) => {
    const r = sent.find((s) => s.text === text);
    if (!r) throw new Error(`${text} was not sent`);
    queue.receive({ id: r.id, tree });
  };
  return { sent, queue, answer, texts: () => sent.map((s) => s.text) };
}

describe("parse queue of the Markdown worker", () => {
  it("sends few requests at once and the next one as each reply comes", () => {
    const { queue, answer, texts } = setup(2);
    queue.ahead(["a", "b", "c", "d"]);
    expect(texts()).toEqual(["a", "b"]);
    answer("a");
    expect(texts()).toEqual(["a", "b", "c"]);
    expect(queue.trees.get("a")).toBe("tree:a");
  });

  it.each([
    ["a newer ahead request replaces the queued one", () => ["x", "y", "z"], ["a", "b", "x", "y"]],
    ["texts already sent or parsed are not asked for again", () => ["b", "a", "z"], ["a", "b", "z"]],
  ] as const)("%s", (_, next, want) => {
    const { queue, answer, texts } = setup(2);
    queue.ahead(["a", "b", "c", "d"]);
    queue.ahead(next());
    answer("a");
    answer("b");
    expect(texts()).toEqual(want);
  });

  it("a text a view waits for goes before the ahead texts, and stays first when they change", () => {
    const { queue, answer, texts } = setup(1);
    queue.ahead(["a", "b", "c"]);
    const ready = vi.fn();
    queue.need("needed", ready);
    queue.ahead(["x", "y"]);
    answer("a");
    expect(texts()).toEqual(["a", "needed"]);
    expect(ready).not.toHaveBeenCalled();
    answer("needed");
    expect(ready).toHaveBeenCalledTimes(1);
    expect(texts()).toEqual(["a", "needed", "x"]);
  });

  it("a view that stopped waiting is not called", () => {
    const { queue, answer } = setup();
    const ready = vi.fn();
    const stop = queue.need("a", ready);
    stop();
    answer("a");
    expect(ready).not.toHaveBeenCalled();
    expect(queue.trees.get("a")).toBe("tree:a");
  });

  it("a text whose tree did not come back whole is parsed where it is shown, its views told", () => {
    const { queue, sent, texts } = setup();
    const ready = vi.fn();
    queue.need("bad", ready);
    queue.need("erred", ready);
    queue.receive({ id: sent[0]!.id, tree: { not: "a tree" } });
    queue.receive({ id: sent[1]!.id, error: "parse failed" });
    expect(ready).toHaveBeenCalledTimes(2);
    expect([queue.canParse("bad"), queue.canParse("erred"), queue.canParse("other")]).toEqual([false, false, true]);
    queue.ahead(["bad", "erred"]);
    expect(texts()).toEqual(["bad", "erred"]);
  });

  it.each([
    ["count", Array.from({ length: refusedEntries + 1 }, (_, i) => `bad ${i}`)],
    ["total text", Array.from({ length: 5 }, (_, i) => `${i}`.repeat(parsedTreeBudget / 4))],
  ] as const)("the texts known to fail are bounded by %s: the oldest may be tried again", (_, texts) => {
    const sent: ParseRequest[] = [];
    const queue = new ParseQueue<string>((r) => sent.push(r), () => null, 1, new RenderCache<string>(parsedTreeBudget * 2, 10));
    for (const t of texts) {
      queue.ahead([t]);
      queue.receive({ id: sent[sent.length - 1]!.id, error: "parse failed" });
    }
    expect([queue.canParse(texts[0]!), queue.canParse(texts[texts.length - 1]!)]).toEqual([true, false]);
  });

  it("a text too long for the tree cache is parsed where it is shown, never sent", () => {
    // A tree the cache drops would be asked for again at every render of its view.
    const sent: ParseRequest[] = [];
    const queue = new ParseQueue<string>((r) => sent.push(r), (u) => (typeof u === "string" ? u : null), 2, new RenderCache<string>(40, 10));
    const long = "x".repeat(11);
    expect([queue.canParse(long), queue.canParse("short")]).toEqual([false, true]);
    queue.ahead([long, "short"]);
    expect(sent.map((r) => r.text)).toEqual(["short"]);
  });

  it("a view that starts waiting after the worker failed is told at once", async () => {
    const { queue } = setup();
    queue.fail();
    const ready = vi.fn();
    queue.need("a", ready);
    await Promise.resolve();
    expect(ready).toHaveBeenCalledTimes(1);
  });

  it("replies to requests it did not send are ignored", () => {
    const { queue } = setup();
    queue.receive({ id: 99, tree: "tree:x" });
    expect(queue.trees.size).toBe(0);
  });

  it.each([
    ["the worker fails", (q: ParseQueue<string>) => q.fail()],
    ["sending fails", () => {}],
  ] as const)("when %s, waiting views are told and nothing is sent again", (name, breakIt) => {
    const sent: ParseRequest[] = [];
    let refuse = name === "sending fails";
    const queue = new ParseQueue<string>(
      (r) => {
        if (refuse) throw new Error("gone");
        sent.push(r);
      },
      (u) => (typeof u === "string" ? u : null),
    );
    const ready = vi.fn();
    queue.need("a", ready);
    breakIt(queue);
    expect(ready).toHaveBeenCalledTimes(1);
    expect(queue.working).toBe(false);
    expect(queue.canParse("b")).toBe(false);
    refuse = false;
    queue.ahead(["b"]);
    queue.need("c", () => {});
    expect(sent.map((s) => s.text)).toEqual(name === "sending fails" ? [] : ["a"]);
  });
});

describe("messages between the page and the worker", () => {
  it.each([
    [{ id: 1, text: "hi" }, { id: 1, text: "hi" }],
    [{ id: "1", text: "hi" }, null],
    [{ id: 1 }, null],
    ["text", null],
    [null, null],
  ] as const)("request %j reads as %j", (data, want) => {
    expect(readRequest(data)).toEqual(want);
  });

  it.each([
    [{ id: 2, tree: { type: "root", children: [] } }, { id: 2, tree: { type: "root", children: [] } }],
    [{ id: 2, error: "boom" }, { id: 2, error: "boom" }],
    [{ id: 2 }, null],
    [{ tree: {} }, null],
    [[1, 2], null],
  ] as const)("reply %j reads as %j", (data, want) => {
    expect(readReply(data)).toEqual(want);
  });
});
