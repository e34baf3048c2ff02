import { describe, expect, it } from "vitest";
import { pollPorts, type PortEntry } from "./portPoll";

type Step = { ok: unknown } | { fail: unknown };

/** Runs the poll over scripted answers; the poll stops when they run out. */
async function run(steps: Step[]) {
  const stop = new AbortController();
  const params: Array<Record<string, unknown>> = [];
  const sleeps: number[] = [];
  const entries: PortEntry[] = [];
  await pollPorts("direct", null, {
    stop: stop.signal,
    list: async (p) => {
      params.push(p);
      const s = steps.shift();
      if (!s) {
        stop.abort();
        throw new Error("stopped");
      }
      if ("fail" in s) throw s.fail;
      return s.ok;
    },
    sleep: async (ms) => {
      sleeps.push(ms);
    },
    onEntry: (e) => entries.push(e),
  });
  return { params, sleeps, entries };
}

const web = { port: 5173, reachable: true, addrs: ["127.0.0.1"], kind: "agent", session_id: "s1", pid: 7, process: "node", command: "vite", cwd: "/w", ignored: false };

describe("port poll", () => {
  it("reads everything first, then waits on the revision; an unchanged answer pauses before the next", async () => {
    const r = await run([{ ok: { rev: 1, ports: [web] } }, { ok: { rev: 1, ports: [web] } }, { ok: { rev: 2, ports: [] } }]);
    expect(r.params).toEqual([{}, { since: 1, wait_ms: 20_000 }, { since: 1, wait_ms: 20_000 }, { since: 2, wait_ms: 20_000 }]);
    expect(r.entries.map((e) => e.ports?.map((p) => p.port))).toEqual([[5173], []]);
    expect(r.sleeps).toEqual([1_000]);
  });

  it("a failure keeps the ports, shows its text and reads everything again after 1 s, 2 s, 4 s…; success resets the wait", async () => {
    const down = { type: "rpc", code: -32000, message: "busy" };
    const r = await run([{ ok: { rev: 3, ports: [web] } }, { fail: down }, { fail: down }, { fail: down }, { ok: { rev: 3, ports: [web] } }, { fail: down }]);
    expect(r.params).toEqual([{}, { since: 3, wait_ms: 20_000 }, {}, {}, {}, { since: 3, wait_ms: 20_000 }, {}]);
    expect(r.sleeps).toEqual([1_000, 2_000, 4_000, 1_000]);
    expect(r.entries[1]).toEqual({ mode: "direct", ports: [web], error: "busy" });
    // The error clears with the next answer even when its revision is the same.
    expect(r.entries[4]).toEqual({ mode: "direct", ports: [web], error: null });
  });

  it("the wait stops doubling at 30 s", async () => {
    const down = { fail: new Error("gone") };
    const r = await run(Array.from({ length: 8 }, () => down));
    expect(r.sleeps).toEqual([1_000, 2_000, 4_000, 8_000, 16_000, 30_000, 30_000, 30_000]);
  });

  it.each([-32601, -32011])("a gateway answering %i makes the machine unavailable and ends the poll", async (code) => {
    const r = await run([{ ok: { rev: 1, ports: [web] } }, { fail: { type: "rpc", code, message: "no" } }, { ok: { rev: 2, ports: [] } }]);
    expect(r.params).toHaveLength(2);
    expect(r.entries.at(-1)).toEqual({ mode: "unavailable", ports: [web], error: null });
  });

  it("an answer without a revision waits the long poll's time before reading everything again; bad records are dropped", async () => {
    const r = await run([{ ok: { ports: [web, { port: 0 }, { port: 70000 }, { port: "80" }, null] } }, { ok: { ports: [] } }]);
    expect(r.params).toEqual([{}, {}, {}]);
    expect(r.sleeps).toEqual([20_000, 20_000]);
    expect(r.entries[0]?.ports).toEqual([web]);
  });
});
