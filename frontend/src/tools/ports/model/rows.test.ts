import { describe, expect, it } from "vitest";
import type { Forward, Holder, PortRecord } from "./forwards";
import { portRows, rowStatus, rowUrl, type RowsInput } from "./rows";

const port = (n: number, o: Partial<PortRecord> = {}): PortRecord => ({ port: n, reachable: true, addrs: ["127.0.0.1"], kind: "agent", session_id: "s1", pid: 40, process: "node", command: "vite", cwd: "/w", ignored: false, ...o });
const fwd = (remote: number, o: Partial<Forward> = {}): Forward => ({ id: `f${remote}`, hostId: "p2p:lab", remote, local: remote, origin: "auto", goneSince: null, connections: 0, error: null, sessionId: "s1", openedAt: 0, ...o });
const holder = (p: number, o: Partial<Holder> = {}): Holder => ({ port: p, pid: 77, process: "postgres", command: "postgres -D /db", ...o });
const rowsOf = (o: Partial<RowsInput>) => {
  const forwards = o.forwards ?? [];
  return portRows({ ports: [], forwards, allForwards: o.allForwards ?? forwards, stopped: new Set(), holders: {}, ...o });
};

describe("port rows", () => {
  it("come from the ports and the forwards, sorted, without ignored ports that nothing forwards", () => {
    const rows = rowsOf({ ports: [port(5173), port(22, { ignored: true }), port(9229, { ignored: true })], forwards: [fwd(9229), fwd(4000, { sessionId: "s2" })] });
    expect(rows.map((r) => [r.remote, r.info?.port ?? null, r.forward?.id ?? null, r.sessionId])).toEqual([
      [4000, null, "f4000", "s2"],
      [5173, 5173, null, "s1"],
      [9229, 9229, "f9229", "s1"],
    ]);
  });

  it("tell a swappable forward, a shadowing holder and a blocking holder apart", () => {
    // 3000 fell back to 3001; another forward listens here on 3000.
    const moved = fwd(3000, { local: 3001 });
    const other = fwd(8000, { hostId: "p2p:attic", local: 3000 });
    const [row] = rowsOf({ forwards: [moved], allForwards: [moved, other], holders: { 3001: holder(3001), 3000: holder(3000) } });
    expect(row!.forward).toMatchObject({ swappable: true, shadowedBy: { port: 3001 }, blockedBy: { port: 3000 } });
    const [failed] = rowsOf({ forwards: [fwd(5432, { id: "", error: "address in use" })], holders: { 5432: holder(5432) } });
    expect(failed!.forward).toMatchObject({ state: "error", swappable: false, shadowedBy: null, blockedBy: { port: 5432 } });
  });
});

describe("row status", () => {
  const forwarded = (o: Partial<Forward>, holders: Record<number, Holder> = {}, ports = [port(3000)]) => rowsOf({ ports, forwards: [fwd(3000, o)], holders })[0]!;
  it.each<[string, ReturnType<typeof forwarded>, string, [string, string | null, string | null]]>([
    ["direct, unreachable", rowsOf({ ports: [port(3000, { reachable: false, addrs: ["10.0.0.2", "::"] })] })[0]!, "direct", ["orange", "unreachable", "Bound to 10.0.0.2, :: only: localhost doesn't reach it"]],
    ["direct, unreachable, no address", rowsOf({ ports: [port(3000, { reachable: false, addrs: [] })] })[0]!, "direct", ["orange", "unreachable", "Bound to a non-loopback address only: localhost doesn't reach it"]],
    ["direct, reachable", rowsOf({ ports: [port(3000)] })[0]!, "direct", ["green", null, null]],
    ["direct, no record", rowsOf({ forwards: [fwd(3000)] })[0]!, "direct", ["muted", "closed", null]],
    ["not forwarded, a holder on the port", forwarded({ id: "", error: "in use" }, { 3000: holder(3000) }), "forward", ["red", "taken", "Not forwarded: postgres (pid 77) holds localhost:3000"]],
    ["failed", forwarded({ id: "", error: "relay down" }), "forward", ["red", "relay down", "relay down"]],
    ["failed without text", forwarded({ id: "" }), "forward", ["red", "failed", null]],
    ["shadowed", forwarded({}, { 3000: holder(3000, { process: "" }) }), "forward", ["red", "port shared", "another program (pid 77) also listens on localhost:3000, so two servers answer there"]],
    ["waiting", forwarded({ goneSince: 5 }), "forward", ["orange", "waiting", "The server stopped; the forward waits for it to come back"]],
    ["elsewhere, held", forwarded({ local: 3001 }, { 3000: holder(3000) }), "forward", ["red", "taken", "On localhost:3001, not 3000: postgres (pid 77) holds localhost:3000"]],
    ["elsewhere", forwarded({ local: 3001 }), "forward", ["orange", "taken", "On localhost:3001, not 3000: OAuth callbacks to :3000 won't reach it"]],
    ["active", forwarded({}), "forward", ["green", null, null]],
    ["no forward, unreachable", rowsOf({ ports: [port(3000, { reachable: false, addrs: ["10.0.0.2"] })] })[0]!, "forward", ["orange", "unreachable", "Bound to 10.0.0.2 only: localhost doesn't reach it"]],
    ["no forward, never forwarded", rowsOf({ ports: [port(4000)] })[0]!, "forward", ["muted", "never forwarded", "Options → Machines lists it"]],
    ["no forward, stopped", rowsOf({ ports: [port(3000)], stopped: new Set([3000]) })[0]!, "forward", ["muted", "stopped", null]],
    ["no forward", rowsOf({ ports: [port(3000)] })[0]!, "forward", ["muted", "not forwarded", null]],
  ])("%s", (_name, row, mode, [tone, text, detail]) => {
    expect(rowStatus(row, mode as "direct" | "forward", [4000])).toEqual({ tone, text, detail });
  });

  it("gives a row's address only where something answers", () => {
    expect(rowUrl(rowsOf({ ports: [port(3000)] })[0]!, "direct")).toBe("http://localhost:3000");
    expect(rowUrl(forwarded({ local: 3001 }), "forward")).toBe("http://localhost:3001");
    expect(rowUrl(forwarded({ id: "" }), "forward")).toBeNull();
    expect(rowUrl(rowsOf({ ports: [port(3000)] })[0]!, "forward")).toBeNull();
  });
});
