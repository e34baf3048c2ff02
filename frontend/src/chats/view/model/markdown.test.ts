import { describe, expect, it } from "vitest";
import { splitStreaming } from "./streaming";
import { imageDataUrl, markdownUrl, webAddress } from "./urls";
import { RenderCache } from "../../../ui/model/renderCache";

describe("address policy", () => {
  it.each([
    ["https://example.com/a?b#c", "https://example.com/a?b#c"],
    ["http://localhost:3000", "http://localhost:3000"],
    ["HTTPS://EXAMPLE.COM", "HTTPS://EXAMPLE.COM"],
    ["  https://x.org  ", "https://x.org"],
    ["javascript:alert(1)", ""],
    ["JaVaScRiPt:alert(1)", ""],
    ["java\tscript:alert(1)", ""],
    [" javascript:alert(1)", ""],
    ["data:text/html,<script>alert(1)</script>", ""],
    ["vbscript:msgbox", ""],
    ["file:///etc/passwd", ""],
    ["//evil.example/x", ""],
    ["/relative/path", ""],
    ["#anchor", ""],
    ["mailto:a@b.c", ""],
    ["https://", ""],
    ["", ""],
  ])("%j → %j", (input, out) => {
    expect(markdownUrl(input)).toBe(out);
    expect(webAddress(input)).toBe(out === "" ? null : out);
  });

  it.each([
    ["image/png", "AAAA", "data:image/png;base64,AAAA"],
    ["IMAGE/JPEG", "AA\nAA", "data:image/jpeg;base64,AAAA"],
    ["image/svg+xml", "PHN2Zz4=", null],
    ["text/html", "AAAA", null],
    ["image/png", "AA\"onerror=", null],
  ])("image data %s", (type, data, out) => {
    expect(imageDataUrl(type, data)).toBe(out);
  });
});

const fence = (body: string, info = "ts") => "```" + info + "\n" + body;

describe("streaming split", () => {
  it.each([
    { name: "one paragraph stays the tail", text: "Hello there", chunks: [], tail: "Hello there" },
    { name: "paragraphs split after blank lines", text: "A\n\nB\n\nC", chunks: ["A\n\n", "B\n\n"], tail: "C" },
    { name: "list items stay together", text: "- a\n\n- b\n\n  more", chunks: [], tail: "- a\n\n- b\n\n  more" },
    { name: "ordered list continuation", text: "1. a\n\n2) b", chunks: [], tail: "1. a\n\n2) b" },
    { name: "quote continuation", text: "> a\n\n> b", chunks: [], tail: "> a\n\n> b" },
    { name: "blank lines inside a fence do not split", text: "```\na\n\nb\n```\n\nafter", chunks: ["```\na\n\nb\n```\n\n"], tail: "after" },
    { name: "a line after a closed fence starts a block", text: "```\nx\n```\nnext", chunks: ["```\nx\n```\n"], tail: "next" },
    { name: "an open fence becomes the tail", text: "Intro\n\n```py\nprint(1)\n\nprint(2)", chunks: ["Intro\n\n"], tail: "```py\nprint(1)\n\nprint(2)", open: { info: "py", bodyStart: 6 } },
    { name: "a fence interrupts a paragraph", text: "Intro\n```\ncode", chunks: ["Intro\n"], tail: "```\ncode", open: { info: "", bodyStart: 4 } },
    { name: "a backtick fence whose info holds a backtick is not a fence", text: "``` a`b\n\nc", chunks: ["``` a`b\n\n"], tail: "c" },
    { name: "a longer closing fence closes", text: "````\na\n`````\n\nb", chunks: ["````\na\n`````\n\n"], tail: "b" },
    { name: "a shorter closing fence does not", text: "````\na\n```\n\nb", chunks: [], tail: "````\na\n```\n\nb", open: { info: "", bodyStart: 5 } },
    { name: "tilde fences", text: "~~~\na\n\nb", chunks: [], tail: "~~~\na\n\nb", open: { info: "", bodyStart: 4 } },
    { name: "nothing splits at or after raw HTML", text: "A\n\nB\n\n<div>\n\nC\n\nD", chunks: ["A\n\n"], tail: "B\n\n<div>\n\nC\n\nD" },
    { name: "a link reference definition prevents every split", text: "See [x].\n\n[x]: https://a.b\n\nMore", chunks: [], tail: "See [x].\n\n[x]: https://a.b\n\nMore" },
    { name: "indented lines continue", text: "A\n\n    code\n\nB", chunks: ["A\n\n    code\n\n"], tail: "B" },
  ])("$name", ({ text, chunks, tail, open }) => {
    const s = splitStreaming(text);
    expect(s.chunks).toEqual(chunks);
    expect(s.tail).toBe(tail);
    expect(s.openFence).toEqual(open);
    expect(s.chunks.join("") + s.tail).toBe(text);
  });

  it("grows an open fence without splitting again, then splits once it closes", () => {
    let s = splitStreaming("Intro\n\n" + fence("let a = 1;\n"));
    const chunks = s.chunks;
    for (let i = 0; i < 50; i += 1) {
      s = splitStreaming(s.text + `line ${i}\n\n`, s);
      expect(s.chunks).toBe(chunks);
      expect(s.openFence?.info).toBe("ts");
    }
    const closed = splitStreaming(s.text + "```\n\nDone", s);
    expect(closed.openFence).toBeUndefined();
    expect(closed.tail).toBe("Done");
    expect(closed.chunks.length).toBe(2);
  });

  it("a text that does not extend the previous one is split afresh", () => {
    const a = splitStreaming("X\n\n" + fence("a"));
    const b = splitStreaming("Y\n\nZ", a);
    expect(b.chunks).toEqual(["Y\n\n"]);
    expect(b.tail).toBe("Z");
  });
});

describe("render cache", () => {
  it("keeps at most the entry count, dropping the oldest, and refreshes a stored text", () => {
    const c = new RenderCache<number>(1000, 3);
    c.put("a", 1);
    c.put("b", 2);
    c.put("c", 3);
    c.put("a", 11);
    c.put("d", 4);
    expect(c.get("b")).toBeUndefined();
    expect([c.get("a"), c.get("c"), c.get("d")]).toEqual([11, 3, 4]);
    expect(c.textLength).toBe(3);
  });

  it("bounds the total text and skips texts over a quarter of the budget", () => {
    const c = new RenderCache<string>(100, 300);
    c.put("x".repeat(26), "big");
    expect(c.size).toBe(0);
    for (let i = 0; i < 5; i += 1) c.put(String(i).repeat(25), "t");
    expect(c.textLength).toBe(100);
    expect(c.get("0".repeat(25))).toBeUndefined();
    c.trim(50);
    expect(c.size).toBe(2);
    expect(c.get("4".repeat(25))).toBe("t");
  });

  it("gives a taken tree to one taker only and counts its text out until it is put back", () => {
    const c = new RenderCache<string>(100, 300);
    c.put("abc", "nodes");
    expect(c.take("abc")).toBe("nodes");
    expect([c.take("abc"), c.size, c.textLength]).toEqual([undefined, 0, 0]);
    c.put("abc", "nodes again");
    expect([c.get("abc"), c.textLength]).toEqual(["nodes again", 3]);
  });
});
