import { describe, expect, it } from "vitest";
import { chatReferenceExcerpt, msToNextSecond, sentTooltip } from "./rowTexts";

const now = Date.UTC(2026, 11, 16, 12, 0, 0);

describe("row texts", () => {
  it.each([
    { name: "no chat start", start: null, end: null, want: "Sent 5 min ago" },
    { name: "running chat", start: now - 3_725_000, end: null, want: "Sent 5 min ago\nSession 1 hour 2 minutes 5 seconds" },
    { name: "ended chat", start: now - 3 * 3_600_000, end: now - 3 * 3_600_000 + 61_000, want: "Sent 5 min ago\nSession 1 minute 1 second" },
    { name: "just started", start: now, end: null, want: "Sent 5 min ago\nSession 0 seconds" },
  ])("sent tooltip: $name", ({ start, end, want }) => expect(sentTooltip("5 min ago", now, start, end)).toBe(want));

  it.each([
    { name: "header line dropped", text: "[Chat Fix the build]\nfirst\n\n\nsecond", want: "first\nsecond" },
    { name: "no header", text: "  plain\n \n\t\nmore  ", want: "plain\nmore" },
    { name: "header only", text: "[Chat Empty]", want: "" },
    { name: "long text keeps its end", text: `${"a".repeat(100)}${"b".repeat(360)}`, want: `…${"b".repeat(360)}` },
    { name: "exactly the cap", text: "c".repeat(360), want: "c".repeat(360) },
  ])("chat reference excerpt: $name", ({ text, want }) => expect(chatReferenceExcerpt(text)).toBe(want));

  it.each([
    [1000, 1000, 1000],
    [1000, 1250, 750],
    [1000, 1999, 1],
    [1000, 900, 100],
  ])("from start %i at %i the next second is %i ms away", (start, at, want) => expect(msToNextSecond(start, at)).toBe(want));
});
