import { describe, expect, it } from "vitest";
import { activityLabel, deriveBlocks, type BlockDerivation, type TranscriptBlock } from "./blocks";
import { chatMarkdown, durationText, findMatches, occurrences, stepMatch } from "./blockText";
import { diffLineCounts } from "./diffCounts";
import { randomTimelineAction as randomAction, seededRandom as rng } from "../../../testkit/randomTimeline";
import { applyTimeline, emptyTimeline, type SessionTimeline } from "./timeline";

let seq = 0;
const ev = (payload: unknown, at_ms?: number) => ({ seq: ++seq, at_ms, payload });
const timelineOf = (events: unknown[]) => applyTimeline(emptyTimeline(), { type: "replay", events });
const done = (id: string, payload: Record<string, unknown>, at?: number) => ev({ type: "item_completed", item_id: id, payload }, at);
const inTurn = (id: string, turn: string, payload: Record<string, unknown>) => ev({ type: "item_completed", item_id: id, turn_id: turn, payload }, 1);
const cmd = (id: string, at?: number) => done(id, { type: "command_exec", command: `c${id}`, cwd: "/w", output: "" }, at);
const say = (id: string, text: string, who = "agent_message") => done(id, { type: who, content: [{ type: "text", text }] }, 1);
const edit = (id: string, path: string, diff: string, at?: number) => done(id, { type: "file_change", path, diff: { unified: diff } }, at);
const shape = (blocks: readonly TranscriptBlock[]) =>
  blocks.map((b) => (b.kind === "activity" ? `activity:${b.label}` : b.kind === "detail" ? `detail:${b.entry.kind}` : b.kind));

describe("blocks", () => {
  const cases: Array<{ name: string; events: unknown[]; want: string[] }> = [
    {
      name: "three commands and a read make one group",
      events: [say("u", "go", "user_message"), cmd("1"), cmd("2"), cmd("3"), done("r", { type: "tool_call", kind: "read", name: "Read" })],
      want: ["user", "activity:Ran 3 commands, read a file"],
    },
    {
      name: "a failed turn splits the run of work",
      events: [cmd("1"), ev({ type: "turn_failed", turn_id: "t", error: "x" }, 5), cmd("2")],
      want: ["activity:Ran a command", "detail:turn", "activity:Ran a command"],
    },
    {
      name: "a failed turn is drawn where it failed: below its prompt and the work before the failure",
      events: [
        ev({ type: "turn_started", turn_id: "t" }, 0), inTurn("u", "t", { type: "user_message", content: [] }), inTurn("c", "t", { type: "command_exec", command: "x" }),
        inTurn("a", "t", { type: "agent_message", content: [] }), ev({ type: "turn_failed", turn_id: "t", error: "x" }, 5),
        inTurn("u2", "t2", { type: "user_message", content: [] }), ev({ type: "turn_started", turn_id: "t2" }, 6),
      ],
      want: ["user", "activity:Ran a command", "agent", "detail:turn", "user"],
    },
    {
      name: "a failed turn's failure stays before the next turn's work",
      events: [
        inTurn("u", "t", { type: "user_message", content: [] }), ev({ type: "turn_started", turn_id: "t" }, 0), ev({ type: "turn_failed", turn_id: "t" }, 5),
        ev({ type: "turn_started", turn_id: "t2" }, 6), inTurn("c", "t2", { type: "command_exec", command: "x" }),
      ],
      want: ["user", "detail:turn", "activity:Ran a command"],
    },
    {
      name: "a turn without work before it leaves no worked marker",
      events: [say("u", "hi", "user_message"), ev({ type: "turn_started", turn_id: "t" }, 0), say("a", "hello"), ev({ type: "turn_completed", turn_id: "t" }, 4000)],
      want: ["user", "agent"],
    },
    {
      name: "a turn followed by edits shows the worked marker after the edits",
      events: [
        cmd("1"), ev({ type: "turn_started", turn_id: "t" }, 0), ev({ type: "turn_completed", turn_id: "t" }, 4000),
        edit("e1", "a.ts", "@@ -1 +1 @@\n-a\n+b"), edit("e2", "b.ts", "+x"), say("z", "done"),
      ],
      want: ["activity:Ran a command", "edits", "worked", "agent"],
    },
    {
      name: "a blank reasoning item shows nothing",
      events: [done("r", { type: "reasoning", summary: "  ", detail: "\n" }), say("a", "x")],
      want: ["agent"],
    },
    {
      name: "attention-worthy entries stay outside groups",
      events: [
        cmd("1"), ev({ type: "approval_requested", request: { id: "p" } }), ev({ type: "notice", level: "error", message: "m" }),
        ev({ type: "mystery" }), done("n", { type: "new_kind" }), done("e", { type: "error", message: "bad" }), cmd("2"),
      ],
      want: ["activity:Ran a command", "detail:approval", "detail:notice", "detail:unknown", "detail:item", "detail:item", "activity:Ran a command"],
    },
    {
      name: "compact collaboration calls and outgoing reports are left out; a dispatch is a child",
      events: [
        done("s", { type: "tool_call", kind: "mcp", name: "palvenor.send", output: "{\"ok\":true}" }),
        done("w", { type: "tool_call", kind: "mcp", name: "mcp__palvenor__wait", output: "" }),
        done("f", { type: "tool_call", kind: "mcp", name: "send", output: "{}", presentation: { failed: true } }),
        done("d", { type: "tool_call", kind: "mcp", name: "dispatch", input: { prompt: "p" } }),
        ev({ type: "agent_message", from: {}, to: {}, text: "r", direction: "out", report: true }),
        ev({ type: "agent_message", from: {}, to: {}, text: "hi", direction: "in" }),
      ],
      want: ["activity:Used tools", "child", "agent_message"],
    },
  ];
  it.each(cases)("$name", ({ events, want }) => expect(shape(deriveBlocks(timelineOf(events).entries).blocks)).toEqual(want));

  it("edits sum line counts and merge timing", () => {
    const t = timelineOf([edit("a", "x", "+1\n+2\n-3", 10), edit("b", "y", "@@ -1,2 +1 @@\n a\n-b", 30)]);
    const [b] = deriveBlocks(t.entries).blocks;
    expect(b).toMatchObject({ kind: "edits", added: 2, removed: 2, timing: { startMs: 10, endMs: 30 } });
    expect(chatMarkdown("T", [b as TranscriptBlock])).toBe("# T\n\n*Edited 2 files (+2 \u22122)*\n- x (+2 \u22121)\n- y (+0 \u22121)\n");
  });

  it("labels follow the order categories first appear", () => {
    const details = (payloads: Array<Record<string, unknown>>) =>
      payloads.map((p, i) => ({ kind: "detail" as const, key: `k${i}`, entry: { kind: "item" as const, key: `k${i}`, itemId: `${i}`, turn: null, payload: p as { type: string }, streaming: false } }));
    expect(activityLabel(details([{ type: "tool_call", kind: "fetch" }, { type: "tool_call", kind: "fetch" }, { type: "reasoning" }, { type: "plan" }]))).toBe("Fetched pages, thought, planned");
    expect(activityLabel(details([{ type: "tool_call", kind: "edit" }, { type: "web_search" }, { type: "todo_list" }]))).toBe("Edited a file, searched, updated todos");
    expect(activityLabel([])).toBe("Worked");
  });
});

describe("the time a turn worked", () => {
  // Each turn as a gateway may send it: announced before its prompt or after it, stopped or not.
  const turn = (id: string, at: number, body: unknown[], ms: number, opts: { announcedFirst: boolean; stopped?: boolean }) => {
    const start = ev({ type: "turn_started", turn_id: id }, at);
    const prompt = ev({ type: "item_completed", item_id: `u-${id}`, turn_id: id, payload: { type: "user_message", content: [] } }, at);
    const end = ev({ type: "turn_completed", turn_id: id, ...(opts.stopped ? { interrupted: true } : {}) }, at + ms);
    const notice = opts.stopped ? [ev({ type: "notice", level: "info", message: "Interrupted." }, at + ms)] : [];
    return [...(opts.announcedFirst ? [start, prompt] : [prompt, start]), ...body, ...notice, end];
  };
  const work = (id: string, at: number) => ev({ type: "item_completed", item_id: `c-${id}`, turn_id: id, payload: { type: "command_exec", command: "sleep 30", output: "" } }, at);
  const answer = (id: string, at: number) => ev({ type: "item_completed", item_id: `a-${id}`, turn_id: id, payload: { type: "agent_message", content: [] } }, at);
  const drawn = (events: unknown[]) =>
    deriveBlocks(timelineOf(events).entries).blocks.map((b) => (b.kind === "worked" ? `worked ${b.seconds}s` : b.kind === "activity" ? "work" : b.kind));

  it.each([
    { name: "announced after its prompt", announcedFirst: false },
    { name: "announced before its prompt", announcedFirst: true },
  ])("each turn marks its own work, $name", ({ announcedFirst }) => {
    const events = [
      // Stopped after 7.9 s, then a quick answer without work.
      ...turn("t1", 1000, [work("t1", 1100)], 7900, { announcedFirst, stopped: true }),
      ...turn("t2", 20_000, [answer("t2", 20_100)], 300, { announcedFirst }),
      // Work, then the answer: the marker closes the work.
      ...turn("t3", 30_000, [work("t3", 30_100), answer("t3", 32_000)], 3000, { announcedFirst }),
      ...turn("t4", 40_000, [work("t4", 40_100)], 5000, { announcedFirst }),
    ];
    expect(drawn(events)).toEqual(["user", "work", "worked 8s", "user", "agent", "user", "work", "worked 3s", "agent", "user", "work", "worked 5s"]);
  });
});

describe("incremental derivation", () => {
  it.each([1, 2, 3, 4, 5, 6, 7, 8])("equals a from-scratch derivation (seed %i)", (seed) => {
    const r = rng(seed);
    let t: SessionTimeline = emptyTimeline();
    let d: BlockDerivation | undefined;
    for (let step = 0; step < 400; step += 1) {
      t = applyTimeline(t, randomAction(r, step / 4));
      // Now and then several changes land between two derivations.
      if (r() < 0.3) continue;
      const before = d;
      d = deriveBlocks(t.entries, d);
      const fresh = deriveBlocks(t.entries);
      expect(d.blocks).toEqual(fresh.blocks);
      expect(d.checkpoints.toArray()).toEqual(fresh.checkpoints.toArray());
      // Blocks that did not change keep their identity.
      if (before) {
        const old = new Map(before.blocks.map((b) => [b.key, b]));
        for (const [i, b] of fresh.blocks.entries()) {
          const o = old.get(b.key);
          if (!o || o.kind !== b.kind) continue;
          const sameSource =
            "entry" in o && "entry" in b ? o.entry === b.entry
              : "content" in o && "content" in b ? o.content === b.content && JSON.stringify(o) === JSON.stringify(b)
                : false;
          if (sameSource) expect(d.blocks[i]).toBe(o);
        }
      }
    }
  });

  it("the same input gives the same derivation; a delta redoes only the tail", () => {
    const events = Array.from({ length: 50 }, (_, i) => (i % 5 === 0 ? say(`m${i}`, "a") : cmd(`c${i}`, i)));
    events.push(ev({ type: "item_started", item_id: "last", payload: { type: "agent_message", content: [{ type: "text", text: "" }] } }));
    const t = timelineOf(events);
    const d = deriveBlocks(t.entries);
    expect(deriveBlocks(t.entries, d)).toBe(d);
    const t2 = applyTimeline(t, { type: "event", event: ev({ type: "item_delta", item_id: "last", delta: { text: "z" } }) });
    const d2 = deriveBlocks(t2.entries, d);
    expect(d2.blocks.slice(0, -1).every((b, i) => b === d.blocks[i])).toBe(true);
    expect(d2.blocks.at(-1)).not.toBe(d.blocks.at(-1));
  });
});

describe("texts", () => {
  it.each([
    [0, "0 seconds"], [999, "0 seconds"], [61_000, "1 minute 1 second"], [3_600_000, "1 hour"],
    [7_322_000, "2 hours 2 minutes 2 seconds"], [-5, "0 seconds"], [Number.NaN, "0 seconds"],
  ])("duration %d ms reads %s", (ms, want) => expect(durationText(ms)).toBe(want));

  it.each([
    { diff: "@@ -1 +1 @@\n-a\n+b", want: { added: 1, removed: 1 } },
    { diff: "--- a/x\n+++ b/x\n@@ -1,2 +1,3 @@\n a\n+b\n+c\n-d", want: { added: 2, removed: 1 } },
    { diff: "@@ -1 +1 @@\n-a\n+b\n+++ not a header", want: { added: 1, removed: 1 } },
    { diff: "@@ free form\n+++ b/x\n+a\n--- x\n-b", want: { added: 1, removed: 1 } },
    { diff: "+++x\n+y", want: { added: 1, removed: 0 } },
    { diff: "", want: { added: 0, removed: 0 } },
  ])("diff counts $diff", ({ diff, want }) => expect(diffLineCounts(diff)).toEqual(want));

  it("exports a one-message chat with the title paragraph first", () => {
    const t = timelineOf([done("u", { type: "user_message", content: [{ type: "text", text: "Hi" }, { type: "file_reference", path: "a.ts" }] }), say("a", "Yo")]);
    expect(chatMarkdown("Title", deriveBlocks(t.entries).blocks)).toBe("# Title\n\n**You:** Hi\na.ts\n\nYo\n");
    const m = timelineOf([ev({ type: "agent_message", from: { agent_id: "me" }, to: { display_name: "Coder", title: "Fix" }, text: "a\nb", direction: "out" })]);
    expect(chatMarkdown("T", deriveBlocks(m.entries).blocks)).toBe("# T\n\n> **To Coder — “Fix”**: a\n> b\n");
  });

  it("find: upper-case queries match, ranges map back through case folding", () => {
    const t = timelineOf([say("a", "Hello hello"), cmd("1")]);
    const blocks = deriveBlocks(t.entries).blocks;
    expect(findMatches(blocks, "  HELLO ")).toEqual([{ key: blocks[0]?.key, occurrence: 0 }, { key: blocks[0]?.key, occurrence: 1 }]);
    expect(findMatches(blocks, "   ")).toEqual([]);
    expect(findMatches(blocks, "c1")).toEqual([{ key: blocks[1]?.key, occurrence: 0 }]);
    // "İ" lower-cases to two code units: the match after it still covers the written "ab".
    expect(occurrences("İab", "AB")).toEqual([[1, 3]]);
    expect(occurrences("aaaa", "aa")).toEqual([[0, 2], [2, 4]]);
    expect([stepMatch(2, 3, 1), stepMatch(0, 3, -1), stepMatch(9, 3, 1), stepMatch(0, 0, 1)]).toEqual([0, 2, 0, 0]);
  });
});
