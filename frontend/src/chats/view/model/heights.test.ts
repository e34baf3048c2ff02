import { describe, expect, it } from "vitest";
import type { TranscriptBlock } from "../../model/blocks";
import { columnWidth, contentHeight, cssMetrics, rowHeight, textHeight } from "./heights";
import type { TranscriptRow } from "./rows";

// 690 px holds 100 characters a line.
const w = 690;

describe("row height estimates", () => {
  it.each([
    { name: "one short line", text: "hello", want: 22.4 },
    { name: "a paragraph of 250 characters wraps to 3 lines", text: "x".repeat(250), want: 67.2 },
    { name: "a paragraph over two source lines counts its characters", text: `${"a".repeat(60)}\n${"b".repeat(60)}`, want: 44.8 },
    { name: "two paragraphs with the gap between", text: "one\n\ntwo", want: 22.4 + 12 + 22.4 },
    { name: "a heading alone keeps no margins", text: "# Title", want: 26 },
    { name: "a list of two items with the gap between them", text: "- one\n- two", want: 22.4 + 3 + 22.4 },
    { name: "a list item longer than a line (96 a line in lists)", text: `1. ${"y".repeat(200)}`, want: 3 * 22.4 },
    { name: "a table without its separator row, no margin at the end", text: "| a | b |\n|---|:-:|\n| 1 | 2 |", want: 2 * 31.8 + 1 },
    { name: "a fenced block of 3 lines, no margin at the end", text: "```ts\na\nb\nc\n```", want: 3 * 19.375 + 22 },
    { name: "a fenced block with fewer closing backticks stays open to the end", text: "````\na\n```\nb", want: 3 * 19.375 + 22 },
    { name: "a long fenced block is capped", text: "~~~\n" + "l\n".repeat(40) + "~~~", want: 502 },
    { name: "an unclosed fence at the end", text: "text\n\n```\na\nb", want: 22.4 + 12 + 2 * 19.375 + 22 },
    { name: "a heading between paragraphs: where two margins meet the larger one counts", text: "a\n\n## H\n\nb", want: 22.4 + 18 + 22.1 + 8 + 22.4 },
    { name: "a heading after a code block", text: "```\nc\n```\n### H", want: 19.375 + 22 + 18 + 19.5 },
    { name: "link targets, emphasis and code marks take no room", text: `**${"a".repeat(90)}** [see](https://example.com/a/very/long/path/to/a/page) \`c\``, want: 22.4 },
  ])("text: $name", ({ text, want }) => expect(textHeight(text, w)).toBeCloseTo(want, 6));

  it("follows the metrics measured from the stylesheet", () => {
    const m = { ...cssMetrics, line: 30, codeLine: 10, codeExtra: 4 };
    expect(textHeight("a\n\n```\nx\ny\n```", w, m)).toBeCloseTo(30 + 12 + 24, 6);
  });

  it("narrow columns keep at least 20 characters a line", () => {
    expect(textHeight("z".repeat(40), 50)).toBeCloseTo(44.8, 6);
  });

  it("content: texts, 160 per image, at least one line", () => {
    expect(contentHeight([], w)).toBe(22.4);
    expect(contentHeight([{ type: "text", text: "# T" }, { type: "image", media_type: "image/png", base64: "" }, { type: "file_reference" }], w)).toBe(26 + 160);
  });

  it("column width: the container less 80 (32 under 640 px), between 240 and 720", () => {
    expect([200, 600, 700, 1000].map(columnWidth)).toEqual([240, 568, 620, 720]);
  });

  const row = (block: TranscriptBlock): TranscriptRow => ({ kind: "block", key: block.key, block });
  const text = (t: string) => [{ type: "text", text: t }];
  it.each([
    { name: "agent text at the column width", row: row({ kind: "agent", key: "a", content: text("x".repeat(150)), streaming: false }), want: 44.8 },
    // A bubble is min(560, 0.85 w) - 24 = 536 px wide: 77 characters a line.
    { name: "user bubble", row: row({ kind: "user", key: "u", content: text("x".repeat(150)) }), want: 44.8 + 16 },
    { name: "activity", row: row({ kind: "activity", key: "g", label: "", details: [{ kind: "detail", key: "d1", entry: { kind: "notice", key: "n", level: "info", message: "" } as never }, { kind: "detail", key: "d2", entry: { kind: "notice", key: "n", level: "info", message: "" } as never }] }), want: 52 },
    { name: "edits", row: row({ kind: "edits", key: "e", files: [{}, {}, {}] as never, added: 0, removed: 0, turn: null, timing: null }), want: 26 + 84 },
    { name: "approval", row: row({ kind: "detail", key: "p", entry: { kind: "approval" } as never }), want: 120 },
    { name: "other detail", row: row({ kind: "detail", key: "p", entry: { kind: "notice" } as never }), want: 26 },
    { name: "message between agents with a delivery state", row: row({ kind: "agent_message", key: "m", entry: { kind: "agent_message", key: "m", text: "hi", delivery: { message_id: "m", state: "queued" } } as never }), want: 22 + 22.4 + 16 + 26 },
    { name: "message between agents delivered (no delivery line)", row: row({ kind: "agent_message", key: "m", entry: { kind: "agent_message", key: "m", text: "hi", delivery: { message_id: "m", state: "delivered" } } as never }), want: 22 + 22.4 + 16 },
    { name: "child chat", row: row({ kind: "child", key: "c", entry: {} as never }), want: 96 },
    { name: "worked", row: row({ kind: "worked", key: "w", seconds: 1, endedAtMs: 0 }), want: 26 },
    { name: "working", row: { kind: "working", key: "working", label: "Thinking" } as TranscriptRow, want: 26 },
  ])("row: $name", ({ row: r, want }) => expect(rowHeight(r, w)).toBeCloseTo(want, 6));
});
