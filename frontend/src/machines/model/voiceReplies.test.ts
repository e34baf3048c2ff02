import { describe, expect, it } from "vitest";
import { transcribeReply } from "./voiceReplies";

const usage = { minutes_limit: 3, used_ms: 1000, max_recording_ms: 120_000, resets_at_ms: 5 };

describe("transcription answers", () => {
  it.each([
    { name: "text and allowance", v: { text: "fix it", usage }, text: "fix it", usage },
    { name: "a null allowance keeps the text", v: { text: "fix it", usage: null }, text: "fix it", usage: null },
    { name: "an allowance of the wrong shape keeps the text", v: { text: "fix it", usage: { ...usage, used_ms: "1000" } }, text: "fix it", usage: null },
    { name: "no allowance", v: { text: "fix it" }, text: "fix it", usage: null },
    { name: "a text that is not one", v: { text: 12, usage }, text: "", usage },
    { name: "not an object", v: "fix it", text: "", usage: null },
    { name: "nothing", v: null, text: "", usage: null },
  ])("$name", ({ v, text, usage: u }) => expect(transcribeReply(v)).toEqual({ text, usage: u }));
});
