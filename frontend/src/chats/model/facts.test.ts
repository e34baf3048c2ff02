import { describe, expect, it } from "vitest";
import { deriveFacts, type FactsDerivation } from "./facts";
import { applyTimeline, emptyTimeline, type SessionTimeline } from "./timeline";

let seq = 0;
const ev = (payload: unknown, at_ms?: number) => ({ seq: ++seq, at_ms, payload });
const item = (type: "item_started" | "item_completed", id: string, payload: Record<string, unknown>, at?: number) => ev({ type, item_id: id, payload }, at);
const task = (id: string, presentation: Record<string, unknown>, type: "item_started" | "item_completed" = "item_completed") =>
  item(type, id, { type: "tool_call", kind: "task", name: "Task", presentation, output: { ok: true } }, 5);
const cmd = (id: string, cwd: string, at: number) => item("item_completed", id, { type: "command_exec", command: "ls", cwd }, at);
const user = (id: string, at: number) => item("item_completed", id, { type: "user_message", content: [{ type: "text", text: id }] }, at);
const turn = (type: string, id: string, at: number) => ev({ type, turn_id: id }, at);
const apply = (t: SessionTimeline, events: unknown[]) => applyTimeline(t, { type: "replay", events });

describe("transcript facts", () => {
  it("tasks, directories, finished file changes, the latest finished work and messages sent while a turn ran", () => {
    const t = apply(emptyTimeline(), [
      user("u1", 100), turn("turn_started", "t1", 100), user("u2", 150),
      task("k1", { task_label: "Review", agent_type: "reviewer", prompt: "look" }),
      task("k2", { agent_type: "Task", failed: true }),
      task("k3", {}, "item_started"),
      cmd("c1", "/a", 300), cmd("c2", "/a", 310), cmd("c3", "/b", 320),
      item("item_completed", "f1", { type: "file_change", path: "x", diff: "" }, 400), item("item_started", "f2", { type: "file_change", path: "y", diff: "" }, 410),
      turn("turn_completed", "t1", 500), user("u3", 450), user("u4", 600),
    ]);
    const { facts } = deriveFacts(t.entries);
    expect(facts.tasks.map((k) => [k.label, k.agentType, k.prompt, k.status, k.output])).toEqual([
      ["Review", "reviewer", "look", "done", "{\"ok\":true}"],
      ["Task", null, "", "failed", "{\"ok\":true}"],
      ["Task", null, "", "running", "{\"ok\":true}"],
    ]);
    expect([facts.workingDirectories, facts.finishedFileChanges, facts.latestFinishedWorkMs]).toEqual([2, 1, 500]);
    // u2 came after the started turn; u3 was sent before the turn it follows ended; u4 after.
    const keyOf = (id: string) => t.entries.find((e) => e.kind === "item" && e.itemId === id)?.key;
    expect([...facts.sentWhileRunning].sort()).toEqual([keyOf("u2"), keyOf("u3")].sort());
  });

  it("a streamed delta keeps the facts; a change that matters works them out again, equal to a fresh derivation", () => {
    let t = apply(emptyTimeline(), [turn("turn_started", "t", 1), cmd("c", "/a", 2), item("item_started", "a", { type: "agent_message", content: [{ type: "text", text: "" }] }, 3)]);
    let d: FactsDerivation = deriveFacts(t.entryList);
    const steps: unknown[][] = [
      [ev({ type: "item_delta", item_id: "a", delta: { text: "hi" } })],
      [cmd("c2", "/b", 4)],
      [ev({ type: "item_delta", item_id: "a", delta: { text: "!" } })],
      [task("k", { task_label: "Sub" }, "item_started")],
      [task("k", { task_label: "Sub" })],
      [turn("turn_completed", "t", 9), user("u", 5)],
    ];
    for (const events of steps) {
      const before = d.facts;
      t = apply(t, events);
      d = deriveFacts(t.entryList, d);
      expect(d.facts).toEqual(deriveFacts(t.entries).facts);
      if ((events[0] as { payload: { type: string } }).payload.type === "item_delta") expect(d.facts).toBe(before);
    }
    expect(d.facts.workingDirectories).toBe(2);
    expect(d.facts.tasks.map((k) => k.status)).toEqual(["done"]);
  });

  it("tasks come in transcript order with their times, as the details panel lists them (newest last)", () => {
    const t = apply(emptyTimeline(), [
      item("item_completed", "j1", { type: "tool_call", kind: "task", name: "Task", presentation: { task_label: "job 1" } }, 10),
      item("item_started", "j2", { type: "tool_call", kind: "task", name: "Task", presentation: { task_label: "job 2" } }, 20),
      item("item_completed", "x", { type: "tool_call", kind: "read", name: "Read" }, 25),
      item("item_completed", "j3", { type: "tool_call", kind: "task", name: "Task", presentation: { task_label: "job 3", failed: true } }, 30),
    ]);
    expect(deriveFacts(t.entries).facts.tasks.map((k) => [k.label, k.status, k.startedAtMs !== null])).toEqual([
      ["job 1", "done", true], ["job 2", "running", true], ["job 3", "failed", true],
    ]);
  });

  it("what the chats this one messages last reported: a report stops the child, a message to it starts it again", () => {
    const me = { handle: "m/p", title: "Parent" };
    const child = (id: string) => ({ handle: `m/${id}`, title: id });
    const msg = (from: unknown, to: unknown, direction: "in" | "out", text: string, at: number, report = false) =>
      ev({ type: "agent_message", message_id: `${text}-${at}`, from, to, direction, text, report }, at);
    const steps: Array<[unknown[], Record<string, unknown>]> = [
      [[msg(child("a"), me, "in", "started on it", 10)], { a: { text: "started on it", stopped: false, stoppedAtMs: null, reported: false } }],
      [[msg(child("a"), me, "in", "all done", 20, true)], { a: { text: "all done", stopped: true, stoppedAtMs: 20, reported: true } }],
      // A plain message after a report keeps the report's text.
      [[msg(child("a"), me, "in", "one more thing", 30)], { a: { text: "all done", stopped: true, stoppedAtMs: 20, reported: true } }],
      [[msg(me, child("a"), "out", "now the docs", 40)], { a: { text: "all done", stopped: false, stoppedAtMs: null, reported: true } }],
      [[msg(me, child("b"), "out", "hello", 50), msg(me, { title: "no handle" }, "out", "lost", 60)], {
        a: { text: "all done", stopped: false, stoppedAtMs: null, reported: true },
        b: { text: null, stopped: false, stoppedAtMs: null, reported: false },
      }],
    ];
    let t = emptyTimeline();
    let d: FactsDerivation = deriveFacts(t.entryList);
    for (const [events, want] of steps) {
      t = apply(t, events);
      d = deriveFacts(t.entryList, d);
      expect(Object.fromEntries(d.facts.childReports)).toEqual(want);
      expect(d.facts).toEqual(deriveFacts(t.entries).facts);
    }
    // Other changes keep the same reports.
    const before = d.facts.childReports;
    t = apply(t, [cmd("c", "/a", 70)]);
    d = deriveFacts(t.entryList, d);
    expect(d.facts.childReports).toBe(before);
  });
});
