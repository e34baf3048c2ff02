// Runs in Chromium: a transcript of a given number of entries, built by the timeline reducer,
// then streamed deltas into its last agent answer, each applied and turned into display blocks,
// the list's rows and the count of waiting approvals the way the open chat does. Answers the
// time of each delta in microseconds.
import { deriveBlocks, type BlockDerivation } from "../../src/chats/model/blocks";
import { applySync, emptyTimeline, type TimelineSync } from "../../src/chats/model/timeline";
import { deriveRows, waitingApprovals, type RowDerivation } from "../../src/chats/view/model/rows";

let seq = 0;
const ev = (payload: unknown) => ({ seq: ++seq, at_ms: seq * 10, payload });
const done = (id: string, payload: Record<string, unknown>) => ev({ type: "item_completed", item_id: id, payload });

/** One finished turn of eight entries: a prompt, a thought, three commands, an edit, an answer. */
function turnEvents(t: number): unknown[] {
  const p = `t${t}-`;
  return [
    done(`${p}u`, { type: "user_message", content: [{ type: "text", text: `Fix the ${t}th thing` }] }),
    ev({ type: "turn_started", turn_id: `${p}turn` }),
    done(`${p}r`, { type: "reasoning", summary: "Looking at the code", detail: "" }),
    done(`${p}c1`, { type: "command_exec", command: "ls", cwd: "/w", output: "a\nb" }),
    done(`${p}c2`, { type: "command_exec", command: "grep x", cwd: "/w", output: "x" }),
    done(`${p}f`, { type: "file_change", path: `src/f${t}.ts`, diff: { unified: "@@ -1 +1 @@\n-a\n+b" } }),
    done(`${p}a`, { type: "agent_message", content: [{ type: "text", text: "Done: it works now." }] }),
    ev({ type: "turn_completed", turn_id: `${p}turn` }),
  ];
}

export interface DeltaRun {
  entries: number;
  blocks: number;
  /** The rows of the list (plus the waiting approvals seen, none here: it keeps the count alive). */
  rows: number;
  /** The whole run's time over the number of deltas (the clock is too coarse for one delta). */
  perDeltaUs: number;
}

export function runDeltas(entries: number, deltas: number): DeltaRun {
  let sync: TimelineSync = { timeline: emptyTimeline(), seq: null };
  const history: unknown[] = [];
  // Seven entries a turn, three for the last one.
  for (let t = 0; t < Math.floor((entries - 3) / 7); t += 1) history.push(...turnEvents(t));
  history.push(
    done("last-u", { type: "user_message", content: [{ type: "text", text: "And one more" }] }),
    ev({ type: "turn_started", turn_id: "last-turn" }),
    ev({ type: "item_started", item_id: "last-a", payload: { type: "agent_message", content: [{ type: "text", text: "" }] } }),
  );
  sync = applySync(sync, { type: "replay", events: history });
  let derivation: BlockDerivation = deriveBlocks(sync.timeline.entryList);
  let rows: RowDerivation = deriveRows(derivation.list, null, true);
  let waiting = 0;
  const events = Array.from({ length: deltas }, (_, i) => ev({ type: "item_delta", item_id: "last-a", delta: { text: `word${i} ` } }));
  const t0 = performance.now();
  for (const event of events) {
    sync = applySync(sync, { type: "event", event, seq });
    derivation = deriveBlocks(sync.timeline.entryList, derivation);
    rows = deriveRows(derivation.list, null, true, rows);
    waiting += waitingApprovals(sync.timeline);
  }
  const perDeltaUs = ((performance.now() - t0) * 1000) / deltas;
  return { entries: sync.timeline.entries.length, blocks: derivation.list.length, rows: rows.rows.length + waiting, perDeltaUs };
}
