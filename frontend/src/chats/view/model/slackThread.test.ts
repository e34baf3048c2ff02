import { describe, expect, it } from "vitest";
import { receivedMessages, slackCount, slackExcerpt } from "./slackThread";

const msg = (name: string, body: string, minute = 0) => `${name}, 2026-12-01 10:${String(minute).padStart(2, "0")} UTC:\n${body}`;
const thread = (...ms: string[]) => ["Slack thread #eng: Deploy broke", "https://acme.slack.com/archives/C1/p1", ...ms].join("\n");

describe("slack thread excerpt", () => {
  it.each([
    ["one message, whitespace collapsed", thread(msg("ann", "it   broke\n  again")), "ann: it broke again"],
    ["three messages", thread(msg("ann", "a"), msg("bo", "b", 1), msg("cy", "c", 2)), "ann: a\nbo: b\ncy: c"],
    ["five messages show three and a last …", thread(msg("ann", "a"), msg("bo", "b", 1), msg("cy", "c", 2), msg("di", "d", 3), msg("ed", "e", 4)), "ann: a\nbo: b\ncy: c\n…"],
    ["no heading: nothing skipped", msg("ann", "hi"), "ann: hi"],
    ["a line like a heading inside a message is text", thread(msg("ann", "see, 2026-12-01 at noon")), "ann: see, 2026-12-01 at noon"],
  ])("%s", (_, text, excerpt) => expect(slackExcerpt(text)).toBe(excerpt));

  it("more than 300 characters are cut to 300 and end with …", () => {
    const e = slackExcerpt(thread(msg("ann", "x".repeat(400)), msg("bo", "b", 1)));
    expect(e).toHaveLength(301);
    expect(e.endsWith("…")).toBe(true);
    expect(e.startsWith("ann: xxx")).toBe(true);
  });

  it("counts the messages received against the thread's", () => {
    expect(receivedMessages(thread(msg("ann", "a"), msg("bo", "b", 1)))).toBe(2);
    expect(slackCount(2, 5)).toBe("2 of 5 messages");
    expect(slackCount(1, 1)).toBe("1 message");
    expect(slackCount(3, 3)).toBe("3 messages");
  });
});
