// What the real-window benches share: the built programs the window harness starts, the client's
// processes and their memory, and the flood of streamed agent messages.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");

/** Points the window harness at the build in argv[2] (default build/), unless the environment
 * names them; `artifacts` is the folder under bench-artifacts/ for screenshots and logs. */
export function useBuild(artifacts) {
  const build = path.resolve(process.argv[2] ?? path.join(root, "build"));
  const defaults = {
    PALV_CLIENT: path.join(build, "src", "palvenor"),
    PALV_SHIPPED_GW: path.join(build, "src", "gw"),
    PALV_STANDIN_BIN: path.join(build, "testkit", "bin"),
    PALV_NODE_MODULES: path.join(root, "frontend", "node_modules"),
    PALV_ARTIFACTS: path.join(build, "bench-artifacts", artifacts),
  };
  for (const [name, value] of Object.entries(defaults)) process.env[name] ??= value;
  return { root, build };
}

/** Direct children of `pid`, with their command names. */
export function childrenOf(pid) {
  let out = "";
  try {
    out = execFileSync("ps", ["-o", "pid=,comm=", "--ppid", String(pid)], { encoding: "utf8" }).trim();
  } catch {
    return []; // ps exits 1 when there is none
  }
  return out ? out.split("\n").map((l) => { const [p, ...c] = l.trim().split(/\s+/); return { pid: Number(p), comm: c.join(" ") }; }) : [];
}

/** The first process below `top` (at most `depth` levels down) whose command starts with `name`. */
export function findProcess(top, name, depth = 4) {
  for (const child of childrenOf(top)) {
    if (child.comm.startsWith(name)) return child.pid;
    if (depth > 0) {
      const found = findProcess(child.pid, name, depth - 1);
      if (found) return found;
    }
  }
  return null;
}

/** A memory field of /proc/PID/status ("VmRSS:", "VmHWM:") in MiB. */
export function statusMib(pid, field) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const line = status.split("\n").find((l) => l.startsWith(field));
  return line ? Number(line.slice(field.length).trim().split(/\s+/)[0]) / 1024 : NaN;
}

export const deltasPerMessage = 100;
export const endMarker = "flood-drained-marker";

/** The notification lines of a flood of about `events` events for `subscription`, seqs after
 * `lastSeq`: agent messages of `deltasPerMessage` deltas each, every one started and completed,
 * the last message's text ending with `endMarker`. */
export function floodLines(subscription, lastSeq, events) {
  let seq = lastSeq;
  const lines = [];
  const event = (payload) => {
    seq += 1;
    const envelope = { at_ms: Date.now(), payload, seq };
    lines.push(JSON.stringify({ method: "event", params: { event: envelope, seq, subscription_id: subscription } }));
  };
  // At least one message, which carries the end marker the run waits for.
  const messages = Math.max(1, Math.floor(events / (deltasPerMessage + 2)));
  for (let m = 0; m < messages; ++m) {
    const item = `flood-${m}`;
    const last = m === messages - 1;
    event({ type: "item_started", item_id: item, turn_id: "flood-turn", item: { type: "agent_message", content: [{ type: "text", text: "" }] } });
    let said = "";
    for (let d = 0; d < deltasPerMessage; ++d) {
      const piece = `word${d} `;
      said += piece;
      event({ type: "item_delta", item_id: item, delta: { text: piece } });
    }
    if (last) said += endMarker;
    event({ type: "item_completed", item_id: item, turn_id: "flood-turn", item: { type: "agent_message", content: [{ type: "text", text: said }] } });
  }
  return { text: `${lines.join("\n")}\n`, count: lines.length };
}
