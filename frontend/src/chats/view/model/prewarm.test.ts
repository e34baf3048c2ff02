import { describe, expect, it } from "vitest";
import type { TranscriptBlock } from "../../model/blocks";
import { textsNear } from "./prewarm";
import type { TranscriptRow } from "./rows";

const row = (block: TranscriptBlock): TranscriptRow => ({ kind: "block", key: block.key, block });
const answer = (key: string, ...texts: string[]) =>
  row({ kind: "agent", key, streaming: false, content: texts.map((text) => ({ type: "text", text })) });

const rows: TranscriptRow[] = [
  answer("a0", "zero"),
  row({ kind: "user", key: "u1", content: [{ type: "text", text: "a question" }] } as TranscriptBlock),
  answer("a2", "two", "  ", "two more"),
  answer("a3", "three"),
  answer("a4", "four"),
  row({ kind: "agent", key: "a5", streaming: true, content: [{ type: "text", text: "still coming" }] }),
  answer("a6", "six"),
  { kind: "working", key: "working", label: "Thinking" },
];

describe("texts drawn ahead around the rendered rows", () => {
  it.each([
    ["nearest first, alternating outwards; questions, blank parts, streamed text and the working row left out", 3, 4, 4, ["two", "two more", "six", "zero"]],
    ["a range at the top reaches downwards only", 0, 1, 2, ["two", "two more", "three"]],
    ["a range at the end reaches upwards only", 6, 7, 3, ["four", "three"]],
    ["no reach, nothing", 2, 4, 0, []],
  ] as const)("%s", (_, first, last, reach, want) => {
    expect(textsNear(rows, first, last, reach)).toEqual(want);
  });
});
