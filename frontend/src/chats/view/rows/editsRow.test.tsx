import { describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { deriveBlocks } from "../../model/blocks";
import { ChunkList } from "../../model/chunkList";
import { applyTimeline, emptyTimeline } from "../../model/timeline";
import { deriveRows } from "../model/rows";
import { TranscriptRowView, type RowContext } from "./TranscriptRow";

const ctx: RowContext = {
  hostId: "local", respond: () => {}, approvalState: {}, capabilities: {}, searchKey: null, searchQuery: "", chatStartMs: null, chatEndMs: null, undoTurn: null, openReview: null,
  messageActions: null, childReports: new Map(),
};

const diff = (path: string, adds: number, dels: number) =>
  `--- a/${path}\n+++ b/${path}\n@@ -1,${dels} +1,${adds} @@\n${"+x\n".repeat(adds)}${"-y\n".repeat(dels)}`;

describe("the edits row", () => {
  it("groups the thousands of the block's and each file's line counts", () => {
    const items = [
      { item_id: "u", payload: { type: "user_message", content: [{ type: "text", text: "go" }] } },
      { item_id: "a", payload: { type: "file_change", path: "src/big.ts", diff: { unified: diff("src/big.ts", 1234, 0) } } },
      { item_id: "b", payload: { type: "file_change", path: "small.ts", diff: { unified: diff("small.ts", 2, 1000) } } },
    ];
    const t = applyTimeline(emptyTimeline(), { type: "snapshot", session: { items, items_before: 0 } });
    const rows = deriveRows(ChunkList.from(deriveBlocks(t.entries).blocks), null, false).rows.toArray();
    const view = render(
      <QueryClientProvider client={new QueryClient()}>{rows.map((r) => <TranscriptRowView key={r.key} row={r} ctx={ctx} />)}</QueryClientProvider>,
    );
    const head = view.container.querySelector(".cx-row-edits .cx-row-head")!;
    expect(head.textContent).toContain("Edited 2 files+1,236−1,000");
    const files = [...view.container.querySelectorAll(".cx-edit-file")].map((f) => f.textContent);
    expect(files).toEqual(["srcbig.ts+1,234−0", "small.ts+2−1,000"]);
  });
});
