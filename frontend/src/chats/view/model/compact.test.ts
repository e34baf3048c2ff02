import { describe, expect, it } from "vitest";
import type { TranscriptBlock } from "../../model/blocks";
import type { TimelineEntry } from "../../model/timeline";
import { compactRows } from "./compact";
import type { TranscriptRow } from "./rows";

const block = (b: TranscriptBlock): TranscriptRow => ({ kind: "block", key: b.key, block: b });
const detail = (entry: TimelineEntry): TranscriptRow => block({ kind: "detail", key: entry.key, entry });
const item = (key: string, type: string): TranscriptRow => detail({ kind: "item", key, itemId: key, turn: "t", payload: { type }, streaming: false });

const rows: Array<[string, TranscriptRow, boolean]> = [
  ["a user message", block({ kind: "user", key: "u", content: [] }), true],
  ["an answer", block({ kind: "agent", key: "a", content: [], streaming: false }), true],
  ["a run of tool calls", block({ kind: "activity", key: "act", label: "Ran 2 commands", details: [] }), false],
  ["the time a run took", { kind: "elapsed", key: "elapsed-act", startMs: 0, endMs: 5000 }, false],
  ["edits", block({ kind: "edits", key: "ed", files: [], added: 1, removed: 0, turn: "t", timing: null }), true],
  ["worked for", block({ kind: "worked", key: "w", seconds: 3, endedAtMs: 0 }), true],
  ["the working line", { kind: "working", key: "working", label: "Thinking" }, true],
  ["a command", item("cmd", "command_exec"), false],
  ["an error item", item("err", "error"), true],
  ["an item of an unknown type", item("odd", "hologram"), true],
  ["an unanswered approval", detail({ kind: "approval", key: "ap1", request: { id: "1" } }), true],
  ["an answered approval", detail({ kind: "approval", key: "ap2", request: { id: "2" }, resolution: "Allowed" }), false],
  ["an error notice", detail({ kind: "notice", key: "n1", level: "error", message: "x" }), true],
  ["a plain notice", detail({ kind: "notice", key: "n2", level: "info", message: "x" }), false],
  ["a failed turn", detail({ kind: "turn", key: "t1", turnId: "t1", status: "failed" }), true],
  ["a finished turn", detail({ kind: "turn", key: "t2", turnId: "t2", status: "completed" }), false],
];

describe("compact transcripts", () => {
  it.each(rows)("%s: shown %s", (_name, row, shown) => {
    expect(compactRows([row], null)).toEqual(shown ? [row] : []);
  });

  it("keep the order of what stays, and the row the search found even when it is work", () => {
    const all = rows.map(([, r]) => r);
    expect(compactRows(all, null).map((r) => r.key)).toEqual(rows.filter(([, , s]) => s).map(([, r]) => r.key));
    expect(compactRows(all, "act").map((r) => r.key)).toContain("act");
    expect(compactRows(all, "cmd").map((r) => r.key)).toContain("cmd");
  });
});
