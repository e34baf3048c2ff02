// The scans that carry on from their previous result (steering messages, pinning candidates,
// compact rows) give what a fresh computation gives at every step of a stream of changes, and
// a streamed change to the end of a long chat reads only that end.
import { describe, expect, it, vi } from "vitest";
import { randomTimelineAction, seededRandom } from "../../../../testkit/randomTimeline";
import { deriveBlocks, type BlockDerivation, type TranscriptBlock } from "../../model/blocks";
import { ChunkList } from "../../model/chunkList";
import { applyTimeline, emptyTimeline, type SessionTimeline, type TimelineAction, type TimelineEntry } from "../../model/timeline";
import { compactRows, compactView, type CompactView } from "./compact";
import { pinCandidates, scanCandidates, scanSteers, steerKeys, type CandidateScan, type SteerScan } from "./pinned";
import { deriveRows, type RowDerivation, type TranscriptRow } from "./rows";

let seq = 0;
const ev = (payload: unknown, at_ms?: number): TimelineAction => ({ type: "event", event: { seq: ++seq, at_ms, payload } });

// Items of a few turns, user messages among them (several in one turn are steers), streamed and
// finished, mixed with the shared random actions (approvals, notices, snapshots…).
function turnAction(r: () => number, n: number): TimelineAction {
  if (r() < 0.35) return randomTimelineAction(r, n);
  const id = `u${Math.floor(r() * (n + 3))}`;
  const turn = `t${Math.floor(r() * 4)}`;
  const type = r() < 0.5 ? "user_message" : ["agent_message", "command_exec", "reasoning"][Math.floor(r() * 3)];
  const payload = { type, content: [{ type: "text", text: "x" }], command: "ls" };
  const pick = r();
  return pick < 0.5
    ? ev({ type: "item_started", item_id: id, turn_id: turn, item: payload, payload }, n)
    : pick < 0.8
      ? ev({ type: "item_delta", item_id: id, delta: { text: "y" } })
      : ev({ type: "item_completed", item_id: id, turn_id: turn, item: payload, payload }, n);
}

const keysOf = (s: ReadonlySet<string>) => [...s].sort();

describe("scans carried on across a stream of changes", () => {
  it.each([1, 2, 3, 4, 5, 6, 7, 8])("equal a fresh computation at every step (seed %i)", (seed) => {
    const r = seededRandom(seed);
    let t: SessionTimeline = emptyTimeline();
    let blocks: BlockDerivation | undefined;
    let rows: RowDerivation | undefined;
    let steers: SteerScan | undefined;
    let full: CandidateScan | undefined;
    let compactCandidates: CandidateScan | undefined;
    let compact: CompactView | undefined;
    let searchKey: string | null = null;
    let steersSeen = 0;
    for (let step = 0; step < 400; step += 1) {
      t = applyTimeline(t, turnAction(r, step / 5));
      if (r() < 0.25) continue;
      blocks = deriveBlocks(t.entries, blocks);
      rows = deriveRows(blocks.list, null, r() < 0.5, rows);
      const all = rows.blockRows.toArray();
      if (r() < 0.05) searchKey = all[Math.floor(r() * all.length)]?.key ?? null;

      const before = steers;
      steers = scanSteers(t.entryList, steers);
      const fresh = steerKeys(t.entries);
      expect(keysOf(steers.keys)).toEqual(keysOf(fresh));
      // Unchanged steers keep their set, so what depends on it is not made again.
      if (before && keysOf(before.keys).join() === keysOf(fresh).join()) expect(steers.keys).toBe(before.keys);
      steersSeen = Math.max(steersSeen, fresh.size);

      const previous = full;
      full = scanCandidates(rows.blockRows, steers.keys, full);
      const want = pinCandidates(all, fresh);
      expect(full.candidates).toEqual(want);
      // Carried on (same steers, rows made from the previous ones) and unchanged: the same array.
      const carried = previous && previous.steers === steers.keys && rows.blockRows.changedSince(previous.rows) !== undefined;
      if (carried && JSON.stringify(previous.candidates) === JSON.stringify(want)) expect(full.candidates).toBe(previous.candidates);

      compact = compactView(rows.blockRows, searchKey, compact);
      const shown = compactRows(all, searchKey);
      expect(compact.shown.toArray()).toEqual(shown);
      compactCandidates = scanCandidates(compact.shown, steers.keys, compactCandidates);
      expect(compactCandidates.candidates).toEqual(pinCandidates(shown, fresh));
    }
    // The stream did make steering messages to leave out.
    expect(steersSeen).toBeGreaterThan(0);
  });

  it("a streamed change at the end of a long chat reads only that end", () => {
    const n = 2000;
    const entries: TimelineEntry[] = Array.from({ length: n }, (_, i) => ({
      kind: "item", key: `e${i}`, itemId: `e${i}`, turn: `t${Math.floor(i / 4)}`,
      payload: { type: i % 4 === 0 || i % 4 === 2 ? "user_message" : "agent_message", content: [] }, streaming: false,
    }));
    // Each entry as a row: user messages, and answers with runs of work between them.
    const row = (e: TimelineEntry, i: number): TranscriptRow => {
      const b: TranscriptBlock = e.kind === "item" && e.payload.type === "user_message"
        ? { kind: "user", key: e.key, content: [] }
        : i % 3 === 0 ? { kind: "activity", key: e.key, label: "Ran", details: [] } : { kind: "agent", key: e.key, content: [], streaming: false };
      return { kind: "block", key: e.key, block: b };
    };
    let list = ChunkList.from(entries);
    let rowList = ChunkList.from(entries.map(row));
    let steers = scanSteers(list);
    let candidates = scanCandidates(rowList, steers.keys);
    let compact = compactView(rowList, null);
    const reads = vi.spyOn(ChunkList.prototype, "get");
    try {
      for (let w = 1; w <= 10; w += 1) {
        const last: TimelineEntry = { kind: "item", key: `e${n - 1}`, itemId: `e${n - 1}`, turn: "tx", payload: { type: "agent_message", content: [{ type: "text", text: "w".repeat(w) }] }, streaming: true };
        const d = list.edit();
        d.set(n - 1, last);
        list = d.finish();
        const rd = rowList.edit();
        rd.set(n - 1, { kind: "block", key: last.key, block: { kind: "agent", key: last.key, content: [], streaming: true } });
        rowList = rd.finish();
        steers = scanSteers(list, steers);
        candidates = scanCandidates(rowList, steers.keys, candidates);
        compact = compactView(rowList, null, compact);
      }
      expect(reads.mock.calls.length / 10).toBeLessThan(60);
    } finally {
      reads.mockRestore();
    }
    expect(candidates.candidates).toEqual(pinCandidates(rowList.toArray(), steerKeys(list.toArray())));
    expect(compact.shown.toArray()).toEqual(compactRows(rowList.toArray(), null));
  });
});
