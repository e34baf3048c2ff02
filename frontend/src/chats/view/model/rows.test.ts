import { describe, expect, it, vi } from "vitest";
import { randomTimelineAction, seededRandom } from "../../../../testkit/randomTimeline";
import { deriveBlocks, type BlockDerivation, type TranscriptBlock } from "../../model/blocks";
import { ChunkList } from "../../model/chunkList";
import { applyTimeline, emptyTimeline, type SessionTimeline, type TimelineEntry } from "../../model/timeline";
import {
  accessDetail, chatState, deriveRows, detailView, rowGap, rowKind, sendTexts, waitingApprovals, workingLabel, type PendingMessage, type RowDerivation,
} from "./rows";

const transcriptRows = (blocks: TranscriptBlock[], pending: PendingMessage | null, running: boolean) =>
  deriveRows(ChunkList.from(blocks), pending, running).rows.toArray();

const item = (payload: Record<string, unknown>, streaming = false): TimelineEntry => ({
  kind: "item", key: "k", itemId: "i", turn: "t", payload: payload as never, streaming,
});
const detail = (e: TimelineEntry): TranscriptBlock => ({ kind: "detail", key: e.key, entry: e });
const agent = (streaming: boolean): TranscriptBlock => ({ kind: "agent", key: "a", content: [], streaming });
const user: TranscriptBlock = { kind: "user", key: "u", content: [] };
const worked: TranscriptBlock = { kind: "worked", key: "w", seconds: 3, endedAtMs: 0 };

describe("transcript rows", () => {
  it("adds the pending message and the working line while running, but not under a streaming answer", () => {
    const pending = { key: "pending-send-1", content: [{ type: "text", text: "hi" }], sentAtMs: 1 };
    expect(transcriptRows([user], pending, true).map((r) => r.key)).toEqual(["u", "pending-send-1", "__working__"]);
    expect(transcriptRows([user, agent(true)], null, true).map((r) => r.key)).toEqual(["u", "a"]);
    expect(transcriptRows([user, agent(false)], null, false).map((r) => r.key)).toEqual(["u", "a"]);
  });

  it.each([
    { name: "no reasoning", blocks: [user], want: "Thinking" },
    { name: "reasoning summary", blocks: [detail(item({ type: "reasoning", summary: "\n  Reading files \nmore", detail: "x" }))], want: "Reading files" },
    { name: "blank summary, detail", blocks: [detail(item({ type: "reasoning", summary: " ", detail: "Planning" }))], want: "Planning" },
    { name: "reasoning not last", blocks: [detail(item({ type: "reasoning", summary: "Old" })), user], want: "Thinking" },
  ])("working label: $name", ({ blocks, want }) => expect(workingLabel(blocks[blocks.length - 1])).toBe(want));

  it("gaps: none between rail rows, 22 otherwise, 24 after the last", () => {
    const [u, w, working] = transcriptRows([user, worked], null, true);
    expect(rowGap(u!, w)).toBe(22);
    expect(rowGap(w!, working)).toBe(0);
    expect(rowGap(working!, undefined)).toBe(24);
  });

  it.each([[0, null], [1, "1 approval waiting in the chat."], [2, "2 approvals waiting in the chat."]] as const)(
    "access detail for %d",
    (n, want) => expect(accessDetail(n)).toBe(want),
  );

  it("counts approvals without a resolution, also after older pages went in front", () => {
    let seq = 0;
    const ev = (payload: unknown) => ({ seq: ++seq, payload });
    let t = applyTimeline(applyTimeline(emptyTimeline(), { type: "snapshot", session: { items: [], items_before: 2 } }), {
      type: "replay",
      events: [
        ev({ type: "approval_requested", request: { id: "1" } }), ev({ type: "approval_requested", request: { id: "2" } }),
        ev({ type: "approval_resolved", approval_id: "2", summary: "Allowed once" }), ev({ type: "approval_requested", request: { id: "3" } }),
      ],
    });
    expect(waitingApprovals(t)).toBe(2);
    t = applyTimeline(t, { type: "older", page: { before: 2, start: 0, items: [{ item_id: "o1", payload: { type: "reasoning", summary: "x" } }, { item_id: "o2", payload: { type: "reasoning", summary: "y" } }] } });
    expect(t.entries.length).toBe(5);
    expect(waitingApprovals(t)).toBe(2);
    t = applyTimeline(t, { type: "event", event: ev({ type: "approval_resolved", approval_id: "3", summary: "Denied" }) });
    expect(waitingApprovals(t)).toBe(1);
  });

  it.each([1, 2, 3, 4, 5, 6])("incremental rows equal fresh ones and keep unchanged rows (seed %i)", (seed) => {
    const r = seededRandom(seed);
    let t: SessionTimeline = emptyTimeline();
    let blocks: BlockDerivation | undefined;
    let rows: RowDerivation | undefined;
    let pending: PendingMessage | null = null;
    for (let step = 0; step < 300; step += 1) {
      t = applyTimeline(t, randomTimelineAction(r, step / 4));
      if (r() < 0.1) pending = pending ? null : { key: `pending-send-${step}`, content: [], sentAtMs: step };
      const running = r() < 0.5;
      if (r() < 0.3) continue;
      blocks = deriveBlocks(t.entries, blocks);
      const before = rows;
      rows = deriveRows(blocks.list, pending, running, rows);
      const fresh = deriveRows(ChunkList.from(blocks.blocks), pending, running);
      expect(rows.rows.toArray()).toEqual(fresh.rows.toArray());
      const waitingNow = t.entries.filter((e) => e.kind === "approval" && e.resolution === undefined).length;
      expect(waitingApprovals(t)).toBe(waitingNow);
      if (!before) continue;
      const old = new Map(before.rows.toArray().map((x) => [x.kind === "block" ? x.block : x.key, x]));
      for (const x of rows.rows.toArray()) {
        const o = old.get(x.kind === "block" ? x.block : x.key);
        const sameWorking = o?.kind === "working" && x.kind === "working" && o.label === x.label;
        const sameElapsed = o?.kind === "elapsed" && x.kind === "elapsed" && o.startMs === x.startMs && o.endMs === x.endMs;
        if (o && (x.kind === "block" || sameWorking || sameElapsed)) expect(x).toBe(o);
      }
    }
  });

  describe("a stream of changes after a long run of work", () => {
    const runLength = 400;
    const at = (i: number) => 1_700_000_000_000 + i * 1000;
    const edits = (i: number, timed = true): TranscriptBlock => ({
      kind: "edits", key: `e${i}`, files: [], added: 0, removed: 0, turn: "t", timing: timed ? { startMs: at(i), endMs: at(i) + 500 } : null,
    });
    const answer = (text: string, streaming: boolean, startedAtMs = at(runLength + 5)): TranscriptBlock =>
      ({ kind: "agent", key: "answer", content: [{ type: "text", text }], streaming, startedAtMs });
    // A change to the blocks, made as the transcript makes them (so the list knows what changed).
    type Step = (blocks: ChunkList<TranscriptBlock>) => ChunkList<TranscriptBlock>;
    const change = (f: (d: ReturnType<ChunkList<TranscriptBlock>["edit"]>) => void): Step => (blocks) => {
      const d = blocks.edit();
      f(d);
      return d.finish();
    };
    const push = (b: TranscriptBlock) => change((d) => d.push(b));
    const setAt = (i: number, b: TranscriptBlock) => change((d) => d.set(i < 0 ? d.length + i : i, b));
    const streamAnswer = (words: number): Step[] => [
      push(answer("", true)),
      ...Array.from({ length: words }, (_, w) => setAt(-1, answer("word ".repeat(w + 1), true))),
    ];
    const run = (from: number, to: number, timed = (_: number) => true): Step[] =>
      Array.from({ length: to - from }, (_, k) => push(edits(from + k, timed(from + k))));
    // Each case: the changes after a user message and a run of work; the chat runs until the last one.
    it.each([
      { name: "an answer streams, then ends", steps: [...streamAnswer(12), setAt(-1, answer("done", false))] },
      { name: "the run grows one piece at a time, then the answer streams", steps: [...run(runLength, runLength + 5), ...streamAnswer(4)] },
      { name: "a piece without timing in the run", untimed: 7, steps: streamAnswer(5) },
      { name: "the answer starts before the run ends", steps: [...streamAnswer(2), setAt(-1, answer("x", true, at(2)))] },
      { name: "a piece inside the run changes", steps: [...streamAnswer(2), setAt(3, edits(-10)), setAt(5, edits(5, false))] },
      { name: "a worked row follows the run", steps: [push(worked), ...streamAnswer(3)] },
      { name: "the answer is taken back", steps: [...streamAnswer(3), (b: ChunkList<TranscriptBlock>) => b.head(b.length - 1)] },
      { name: "nothing changes but the chat stops", steps: [...streamAnswer(1), (b: ChunkList<TranscriptBlock>) => b] },
    ] as Array<{ name: string; untimed?: number; steps: Step[] }>)("$name: each change gives the rows a fresh derivation gives", ({ untimed, steps }) => {
      let blocks = ChunkList.from<TranscriptBlock>([user, ...Array.from({ length: runLength }, (_, i) => edits(i, i !== untimed))]);
      let rows = deriveRows(blocks, null, true);
      steps.forEach((step, n) => {
        blocks = step(blocks);
        const running = n < steps.length - 1;
        rows = deriveRows(blocks, null, running, rows);
        expect(rows.rows.toArray()).toEqual(deriveRows(ChunkList.from([...blocks]), null, running).rows.toArray());
      });
    });

    it("a streamed change to the answer looks at the changed rows only, not at the run before it", () => {
      let blocks = ChunkList.from<TranscriptBlock>([user, ...Array.from({ length: runLength }, (_, i) => edits(i)), answer("", true)]);
      let rows = deriveRows(blocks, null, true);
      const looks = vi.spyOn(ChunkList.prototype, "get");
      try {
        for (let w = 1; w <= 10; w += 1) {
          const d = blocks.edit();
          d.set(d.length - 1, answer("word ".repeat(w), true));
          blocks = d.finish();
          rows = deriveRows(blocks, null, true, rows);
        }
        expect(looks.mock.calls.length / 10).toBeLessThan(20);
      } finally {
        looks.mockRestore();
      }
      expect(rows.rows.get(rows.rows.length - 2)).toMatchObject({ kind: "elapsed", startMs: at(0), endMs: at(runLength + 5) });
    });
  });

  it.each([
    { o: { running: false, canSteer: true, agentName: "Echo" }, want: { hint: "Send", placeholder: "Reply to Echo…" } },
    { o: { running: false, canSteer: false }, want: { hint: "Send", placeholder: "Reply to the agent…" } },
    { o: { running: true, canSteer: true, agentName: "Echo" }, want: { hint: "Steer", placeholder: "Steer Echo…" } },
    { o: { running: true, canSteer: false }, want: { hint: "Queue for the next turn", placeholder: "Queue a message…" } },
    { o: { running: true, canSteer: false, commandBetweenTurns: true }, want: { hint: "Runs when the turn ends", placeholder: "Queue a message…" } },
    { o: { running: true, canSteer: true, destination: "Fix" }, want: { hint: "Send to Fix", placeholder: "Message Fix…" } },
  ])("send texts $want.hint", ({ o, want }) => expect(sendTexts(o)).toEqual(want));

  it("state prefers the live activity, then the timeline, then the record", () => {
    expect(chatState("running", "idle", { state: "idle" })).toBe("running");
    expect(chatState(null, null, { state: "requires_action" })).toBe("requires_action");
    expect(chatState(null, null, null)).toBe("idle");
  });
});

describe("detail rows", () => {
  it.each([
    { name: "command without output has no body", p: { type: "command_exec", command: "ls", output: "" }, head: "ls", body: null },
    { name: "command output", p: { type: "command_exec", command: "ls", output: "\na\nb" }, head: "ls", sub: "a", body: "output" },
    { name: "one-line reasoning", p: { type: "reasoning", summary: "Only line", detail: "" }, head: "Only line", body: null },
    { name: "longer reasoning", p: { type: "reasoning", summary: "First", detail: "More" }, head: "First", body: "text" },
    { name: "read tool", p: { type: "tool_call", name: "Read", kind: "read", input: { path: "src/a/b.ts" } }, head: "Read b.ts", body: "tool" },
    { name: "search tool", p: { type: "tool_call", name: "Grep", kind: "search", input: { query: "x" } }, head: "Searched “x”", body: "tool" },
    { name: "exec tool", p: { type: "tool_call", name: "Bash", kind: "exec", input: { command: "make" } }, head: "make", body: "tool" },
    { name: "plain tool", p: { type: "tool_call", name: "mcp_thing", input: 3 }, head: "mcp_thing", body: "tool" },
    { name: "web search without results", p: { type: "web_search", query: "q", results: [] }, head: "Searched “q”", body: "text" },
    { name: "todos", p: { type: "todo_list", items: [{ text: "a", done: true }, { text: "b" }] }, head: "Updated todos (1/2)", body: "todos" },
    { name: "plan", p: { type: "plan", steps: ["a", { step: "b" }] }, head: "Proposed a plan (2 steps)", body: "steps" },
    { name: "unknown type", p: { type: "hologram" }, head: "This item needs a newer app to display (kind: hologram).", body: "raw" },
  ])("$name", ({ p, head, sub, body }) => {
    const v = detailView(item(p));
    expect(v?.head).toBe(head);
    if (sub !== undefined) expect(v?.sub).toBe(sub);
    expect(v?.body?.kind ?? null).toBe(body);
  });

  it("a blank reasoning draws nothing; errors, notices and failed turns are blocks", () => {
    expect(detailView(item({ type: "reasoning", summary: " ", detail: "" }))).toBeNull();
    expect(detailView(item({ type: "error", message: "boom" }))).toMatchObject({ head: "boom", block: "error" });
    expect(detailView({ kind: "notice", key: "n", level: "error", message: "bad" })).toMatchObject({ block: "notice-error" });
    expect(detailView({ kind: "turn", key: "t", turnId: "t", status: "failed", error: "quota" })).toMatchObject({ head: "Turn failed: quota" });
    expect(detailView({ kind: "turn", key: "t", turnId: "t", status: "failed" })).toMatchObject({ head: "Turn failed" });
  });
});

describe("turn entries", () => {
  // A turn's start is known when its turn_started was seen; a page that attaches while the turn
  // runs gets a snapshot (which carries no turns) and then only the turn's end.
  const at = 1_000_000;
  const command = { item_id: "c", payload: { type: "command_exec", command: "ls", output: "a\n", exit_code: 0 } };
  const cases = (["started", "completed", "failed"] as const).flatMap((status) =>
    [true, false].flatMap((startKnown) =>
      [false, true].filter((interrupted) => !interrupted || status === "completed").map((interrupted) => ({ status, startKnown, interrupted })),
    ),
  );
  const timeline = ({ status, startKnown, interrupted }: (typeof cases)[number]) => {
    let t = applyTimeline(emptyTimeline(), { type: "snapshot", session: { items: [command] } });
    const event = (payload: Record<string, unknown>, atMs: number) => {
      t = applyTimeline(t, { type: "event", event: { seq: atMs, at_ms: atMs, payload } });
    };
    if (startKnown) event({ type: "turn_started", turn_id: "t" }, at);
    if (status === "completed") event({ type: "turn_completed", turn_id: "t", usage: {}, ...(interrupted ? { interrupted: true } : {}) }, at + 5000);
    if (status === "failed") event({ type: "turn_failed", turn_id: "t", error: "quota" }, at + 5000);
    if (status === "started" && !startKnown) event({ type: "turn_started", turn_id: "t" }, Number.NaN);
    return t;
  };
  const rowTexts = (t: SessionTimeline) =>
    transcriptRows([...deriveBlocks(t.entries).blocks], null, false).map((r) => {
      if (r.kind !== "block") return r.kind;
      const b = r.block;
      if (b.kind === "activity") return `activity:${b.details.map((d) => detailView(d.entry)?.head ?? "").join("|")}`;
      if (b.kind === "detail") return `detail:${detailView(b.entry)?.head ?? ""}`;
      if (b.kind === "worked") return `worked:${b.seconds}`;
      return b.kind;
    });
  it.each(cases)("status $status, start known $startKnown, interrupted $interrupted", (c) => {
    const rows = rowTexts(timeline(c));
    const work = "activity:ls";
    const want = c.status === "failed" ? [work, "detail:Turn failed: quota"] : c.status === "completed" && c.startKnown ? [work, "worked:5"] : [work];
    expect(rows.filter((r) => r !== "elapsed")).toEqual(want);
  });

  it("only a failed turn reads as failed, whatever else the entry holds", () => {
    for (const status of ["started", "completed"] as const) {
      expect(detailView({ kind: "turn", key: "t", turnId: "t", status, error: "left over" })).toBeNull();
    }
  });
});

describe("elapsed rows", () => {
  const timed = (key: string, startedAtMs: number, endedAtMs: number): TranscriptBlock => ({
    kind: "detail", key, entry: { kind: "item", key, itemId: key, turn: "t", payload: { type: "command_exec" } as never, streaming: false, startedAtMs, endedAtMs },
  });
  const group = (key: string, ...details: TranscriptBlock[]): TranscriptBlock =>
    ({ kind: "activity", key, label: "Ran commands", details: details as never });
  const edits = (key: string, timing: { startMs: number; endMs: number } | null): TranscriptBlock =>
    ({ kind: "edits", key, files: [], added: 0, removed: 0, turn: "t", timing });
  const answer = (startedAtMs: number): TranscriptBlock => ({ kind: "agent", key: "ans", content: [], streaming: false, startedAtMs });
  const workedAt = (endedAtMs: number): TranscriptBlock => ({ kind: "worked", key: "w", seconds: 9, endedAtMs });

  it.each([
    { name: "a burst of 800 ms gets none", blocks: [user, group("g", timed("a", 0, 800))], running: false, want: [] },
    { name: "a run of 2 s", blocks: [user, group("g", timed("a", 0, 2000))], running: false, want: [{ key: "elapsed-g", startMs: 0, endMs: 2000 }] },
    { name: "ends at the next row's later start", blocks: [group("g", timed("a", 0, 800)), answer(1500)], running: false, want: [{ key: "elapsed-g", startMs: 0, endMs: 1500 }] },
    { name: "a next row starting earlier does not shorten it", blocks: [group("g", timed("a", 0, 3000)), answer(1500)], running: false, want: [{ key: "elapsed-g", startMs: 0, endMs: 3000 }] },
    { name: "none before Worked for", blocks: [group("g", timed("a", 0, 5000)), workedAt(6000)], running: false, want: [] },
    { name: "a group and edits are one run", blocks: [group("g", timed("a", 0, 500)), edits("e", { startMs: 600, endMs: 2500 }), answer(2600)], running: false, want: [{ key: "elapsed-g", startMs: 0, endMs: 2600 }] },
    { name: "edits without timing leave the run untimed", blocks: [group("g", timed("a", 0, 5000)), edits("e", null), answer(6000)], running: false, want: [] },
    { name: "the last run of a running chat is open", blocks: [user, group("g", timed("a", 0, 200))], running: true, want: [{ key: "elapsed-g", startMs: 0, endMs: null }] },
    { name: "each run has its own", blocks: [group("g1", timed("a", 0, 2000)), answer(2000), group("g2", timed("b", 3000, 6000))], running: false, want: [{ key: "elapsed-g1", startMs: 0, endMs: 2000 }, { key: "elapsed-g2", startMs: 3000, endMs: 6000 }] },
  ])("$name", ({ blocks, running, want }) => {
    const rows = transcriptRows(blocks, null, running);
    const elapsed = rows.flatMap((r) => (r.kind === "elapsed" ? [{ key: r.key, startMs: r.startMs, endMs: r.endMs }] : []));
    expect(elapsed).toEqual(want);
    // Each elapsed row follows the last block of its run.
    for (const [i, r] of rows.entries()) if (r.kind === "elapsed") expect(["activity", "edits"]).toContain(rowKind(rows[i - 1]!));
  });

  it("a row added after a run is made again with the run's elapsed row", () => {
    const first = ChunkList.from([user, group("g", timed("a", 0, 800))]);
    const before = deriveRows(first, null, false);
    expect(before.rows.toArray().map((r) => r.key)).toEqual(["u", "g"]);
    const d = first.edit();
    d.push(answer(1500));
    const after = deriveRows(d.finish(), null, false, before);
    expect(after.rows.toArray().map((r) => r.key)).toEqual(["u", "g", "elapsed-g", "ans"]);
  });

  it("an elapsed row sits on the rail with the run, and the open one closes when the chat stops", () => {
    const blocks = ChunkList.from([user, group("g", timed("a", 0, 200))]);
    const live = deriveRows(blocks, null, true);
    const rows = live.rows.toArray();
    expect(rows.map((r) => r.key)).toEqual(["u", "g", "elapsed-g", "__working__"]);
    expect(rowGap(rows[1]!, rows[2])).toBe(0);
    const stopped = deriveRows(blocks, null, false, live);
    expect(stopped.rows.toArray().map((r) => r.key)).toEqual(["u", "g"]);
  });
});
