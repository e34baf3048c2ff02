import { describe, expect, it, vi } from "vitest";
import { AgentIconCache, agentShownName } from "./agentIcons";

describe("agent icon cache", () => {
  it("tells listeners once per real change and reuses filled records while unchanged", () => {
    const c = new AgentIconCache();
    const cb = vi.fn();
    c.subscribe(cb);
    c.learn("local", [{ id: "a", icon_light: "L" }, { id: "b" }, { id: "c", icon_dark: "D" }]);
    c.learn("local", [{ id: "a", icon_light: "L" }]);
    expect(cb).toHaveBeenCalledTimes(1);
    expect(c.entries("local")).toEqual({ a: { icon_light: "L", icon_dark: null }, c: { icon_light: null, icon_dark: "D" } });

    const agent = { id: "a", display_name: "Agent", icon_dark: "own" };
    const first = c.fill("local", agent);
    expect(first).toMatchObject({ icon_light: "L", icon_dark: "own" });
    expect(c.fill("local", { ...agent })).toBe(first);
    expect(c.fill("local", { ...agent, display_name: "Renamed" })).not.toBe(first);

    const sessions = [{ id: "s", agent_info: { id: "zzz" } }];
    expect(c.fillSessions("local", sessions)).not.toBe(sessions);
    const filled = c.fillSessions("local", sessions);
    expect(c.fillSessions("local", filled)).toBe(filled);
  });
});

describe("agent shown name", () => {
  it.each([
    [{ id: "echo", display_name: "Echo" }, "Echo"],
    [{ id: "echo" }, "echo"],
    [{ id: "echo", display_name: "  " }, "echo"],
    [{ id: "echo", name: "Other" }, "echo"],
    [{ display_name: 7 }, ""],
    [null, ""],
    ["echo", ""],
  ])("%j is shown as %j", (info, want) => {
    expect(agentShownName(info)).toBe(want);
  });
});
