import { describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { deriveBlocks } from "../../model/blocks";
import { ChunkList } from "../../model/chunkList";
import { applyTimeline, emptyTimeline } from "../../model/timeline";
import { deriveRows, detailView } from "../model/rows";
import { TranscriptRowView, type RowContext } from "./TranscriptRow";

const ctx: RowContext = {
  hostId: "local", respond: () => {}, approvalState: {}, capabilities: {}, searchKey: null, searchQuery: "", chatStartMs: null, chatEndMs: null, undoTurn: null, openReview: null,
  messageActions: null, childReports: new Map(),
};

// Items of known types with fields of the wrong kinds, and whether the item is kept as it
// claims (its fields can be drawn) or shown as unreadable.
const bad: Array<[string, Record<string, unknown>, "kept" | "unreadable"]> = [
  ["user content a string", { type: "user_message", content: "hi" }, "unreadable"],
  ["user content of odd parts", { type: "user_message", content: [null, 5, "x", [], { type: 7 }, { type: "text", text: 9 }, { type: "image", base64: {} }] }, "kept"],
  ["agent content an object", { type: "agent_message", content: { text: "x" } }, "unreadable"],
  ["agent text a number", { type: "agent_message", content: [{ type: "text", text: 5 }] }, "kept"],
  ["command as an object", { type: "command_exec", command: { a: 1 }, output: 5, exit_code: "x" }, "unreadable"],
  ["command argv of numbers", { type: "command_exec", command: [1, 2], output: ["a"] }, "unreadable"],
  ["file change with a number diff", { type: "file_change", path: "a.ts", diff: 7 }, "kept"],
  ["file change with a number path", { type: "file_change", path: 5 }, "unreadable"],
  ["file change with changes not a list", { type: "file_change", changes: "x", diff: { unified: 5 } }, "unreadable"],
  ["tool call with odd fields", { type: "tool_call", name: {}, input: "x", output: { a: [1] }, status: 5 }, "unreadable"],
  ["web search with odd results", { type: "web_search", query: 5, results: "x" }, "unreadable"],
  ["todo list with odd items", { type: "todo_list", items: [null, 5, { text: 5, done: "y" }] }, "kept"],
  ["todo list items an object", { type: "todo_list", items: { a: 1 } }, "unreadable"],
  ["plan with odd steps", { type: "plan", steps: "x", text: 5 }, "unreadable"],
  ["reasoning with odd texts", { type: "reasoning", summary: 5, detail: {} }, "unreadable"],
  ["error with an odd message", { type: "error", message: { a: 1 } }, "unreadable"],
  ["an inherited name as its type", { type: "constructor" }, "kept"],
  ["the prototype's name as its type", { type: "__proto__" }, "kept"],
  ["a method's name as its type", { type: "toString" }, "kept"],
  ["a deep object", { type: "tool_call", name: "t", input: JSON.parse("[".repeat(500) + "]".repeat(500)) }, "kept"],
];

describe("hostile snapshot items", () => {
  it.each(bad)("%s: the transcript still draws, the item %s", (_name, payload, kept) => {
    const t = applyTimeline(emptyTimeline(), {
      type: "snapshot",
      session: { items: [{ item_id: "u", payload: { type: "user_message", content: [{ type: "text", text: "ok" }] } }, { item_id: "x", payload }], items_before: 0 },
    });
    const rows = deriveRows(ChunkList.from(deriveBlocks(t.entries).blocks), null, false).rows.toArray();
    expect(rows.length).toBeGreaterThan(0);
    const view = render(
      <QueryClientProvider client={new QueryClient()}>{rows.map((r) => <TranscriptRowView key={r.key} row={r} ctx={ctx} />)}</QueryClientProvider>,
    );
    expect(view.container.textContent).toContain("ok");
    const entry = t.entries.find((e) => e.kind === "item" && e.itemId === "x");
    expect(entry?.kind === "item" && entry.payload.type === payload.type).toBe(kept === "kept");
    for (const e of t.entries) expect(() => detailView(e)).not.toThrow();
    if (kept === "unreadable" && entry) expect(detailView(entry)?.head).toBe(`This item could not be read (kind: ${String(payload.type)}).`);
  });
});
