// Random timeline actions for the tests that compare an incremental derivation with a fresh
// one: items started, streamed and finished, turns, messages between agents, approvals,
// notices and now and then a snapshot.
import type { TimelineAction } from "../src/chats/model/timeline";

let seq = 0;
const ev = (payload: unknown, at_ms?: number) => ({ seq: ++seq, at_ms, payload });

// A small random generator with a fixed seed, so that a failure repeats.
export function seededRandom(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

export function randomTimelineAction(r: () => number, n: number): TimelineAction {
  const id = `i${Math.floor(r() * (n + 3))}`;
  const turn = `t${Math.floor(r() * 4)}`;
  const at = Math.floor(r() * 100_000);
  const types = ["user_message", "agent_message", "command_exec", "file_change", "reasoning", "tool_call", "error"];
  const type = types[Math.floor(r() * types.length)] as string;
  const payload: Record<string, unknown> =
    type === "file_change" ? { type, path: `f${id}`, diff: { unified: "+a\n-b" } }
      : type === "reasoning" ? { type, summary: r() < 0.3 ? " " : "think" }
        : type === "tool_call" ? { type, kind: ["read", "edit", "mcp"][Math.floor(r() * 3)], name: r() < 0.5 ? "send" : "dispatch", output: "" }
          : type.endsWith("message") ? { type, content: [{ type: "text", text: "x" }] } : { type, command: "ls" };
  const pick = r();
  const events =
    pick < 0.3 ? [ev({ type: "item_started", item_id: id, turn_id: turn, payload }, at)]
      : pick < 0.5 ? [ev({ type: "item_delta", item_id: id, delta: { text: "y", output: r() < 0.5 ? "o" : undefined } })]
        : pick < 0.6 ? [ev({ type: "item_completed", item_id: id, turn_id: turn, payload }, at)]
          : pick < 0.7 ? [ev({ type: r() < 0.5 ? "turn_started" : "turn_completed", turn_id: turn }, at)]
            : pick < 0.75 ? [ev({ type: "turn_failed", turn_id: turn }, at)]
              : pick < 0.8 ? [ev({ type: "agent_message", from: {}, to: {}, text: "m", direction: r() < 0.5 ? "in" : "out", report: r() < 0.3 }, at)]
                : pick < 0.85 ? [ev({ type: "approval_requested", request: { id: `p${Math.floor(r() * 3)}` } }, at)]
                  : pick < 0.9 ? [ev({ type: "approval_resolved", approval_id: `p${Math.floor(r() * 3)}`, summary: "ok" }, at)]
                    : [ev({ type: "notice", level: r() < 0.5 ? "error" : "info", message: "n" }, at)];
  if (pick > 0.97) {
    return { type: "snapshot", session: { items: Array.from({ length: Math.floor(r() * 6) }, (_, k) => ({ item_id: `i${k}`, payload })) } };
  }
  return { type: "event", event: events[0] };
}

