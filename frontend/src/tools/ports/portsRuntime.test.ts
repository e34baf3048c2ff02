import { describe, expect, it } from "vitest";
import { watchedHosts, type WatchedMachine } from "./portsRuntime";

const m = (id: string, o: Partial<WatchedMachine> = {}): WatchedMachine => ({ id, kind: "local", health: "up", blocked: false, ...o });

describe("watched machines", () => {
  const machines = [
    m("local"),
    m("p2p:lab", { kind: "p2p" }),
    m("p2p:down", { kind: "p2p", health: "offline" }),
    m("ssh", { health: "unhealthy" }),
    m("old", { blocked: true }),
    m("gone", { health: "offline" }),
  ];
  it.each([
    [true, [["local", "direct"], ["ssh", "direct"]]],
    [false, [["local", "direct"], ["p2p:lab", "forward"], ["ssh", "direct"]]],
  ])("in the Windows shell: %s", (windows, watched) => expect([...watchedHosts(machines, windows)]).toEqual(watched));
});
