import { describe, expect, it } from "vitest";
import {
  barAgents, meterView, movedOrder, resetText, settingsAgents, staleAfterMs, windowsOf,
  type ChatUse, type MeterMachine, type UsageAnswer,
} from "./usageMeter";
import { compatBadge, runLogLines, syncLabels, type CompatRecord } from "./versions";

const now = Date.UTC(2026, 0, 10, 12, 0, 0);
const min = 60_000;

const machine = (hostId: string, connected: boolean, ids: string[], extra: Partial<MeterMachine> = {}): MeterMachine => ({
  hostId, label: hostId === "local" ? "This machine" : hostId, connected, blocked: false,
  rows: ids.map((id) => ({ vantrel: id, label: id.toUpperCase(), installed: true })),
  catalogue: undefined,
  ...extra,
});
const use = (agentId: string, hostId: string, lastPromptMs: number, pending = false): ChatUse => ({ agentId, hostId, lastPromptMs, pending });
const none = { order: [], hidden: [] };
const pick = (agents: Array<{ id: string; hostId: string }>) => agents.map((a) => `${a.id}@${a.hostId}`);

describe("usage meter: which agents show", () => {
  it("reads an agent installed on two connected machines from the one where it was last used", () => {
    const machines = [machine("local", true, ["claude"]), machine("p2p:b", true, ["claude"])];
    expect(pick(barAgents([use("claude", "p2p:b", 5)], machines, none))).toEqual(["claude@p2p:b"]);
    expect(pick(barAgents([use("claude", "local", 9), use("claude", "p2p:b", 5)], machines, none))).toEqual(["claude@local"]);
    // A connected machine beats one that is not, wherever the agent was used.
    const mixed = [machine("local", false, ["claude"]), machine("p2p:b", true, ["claude"])];
    expect(pick(barAgents([use("claude", "local", 9)], mixed, none))).toEqual(["claude@p2p:b"]);
  });

  it("leaves out blocked machines, pending chats, missing and undetermined runtimes", () => {
    const machines = [
      machine("local", true, ["a"], { rows: [
        { vantrel: "a", label: "A", installed: true },
        { vantrel: "b", label: "B", installed: false },
        { vantrel: "c", label: "C", installed: true, undetermined: true },
      ] }),
      machine("p2p:x", true, ["d"], { blocked: true }),
    ];
    expect(pick(barAgents([use("a", "p2p:x", 99), use("a", "local", 5, true)], machines, none))).toEqual(["a@local"]);
    const [a] = barAgents([use("a", "p2p:x", 99)], machines, none);
    expect(a!.lastUsedMs).toBe(0);
  });

  it("orders by last use then name, the setting's order first, hidden ones removed", () => {
    const machines = [machine("local", true, ["zed", "amp", "bob", "cat"])];
    const uses = [use("cat", "local", 10), use("bob", "local", 20)];
    expect(barAgents(uses, machines, none).map((a) => a.id)).toEqual(["bob", "cat", "amp", "zed"]);
    expect(barAgents(uses, machines, { order: ["zed", "gone", "zed"], hidden: ["cat"] }).map((a) => a.id)).toEqual(["zed", "bob", "amp"]);
    expect(barAgents(uses, machines, { order: [], hidden: ["zed", "amp", "bob", "cat"] })).toEqual([]);
  });

  it("takes the catalogue entry of the chosen machine, else one made of the runtime row", () => {
    const catalogue = [{ id: "claude", display_name: "Claude Code", icon_light: "data:image/png;base64,AA" }];
    const [withEntry] = barAgents([], [machine("local", true, ["claude"], { catalogue })], none);
    expect(withEntry!.info).toEqual(catalogue[0]);
    const [made] = barAgents([], [machine("local", true, ["claude"])], none);
    expect(made!.info).toEqual({ id: "claude", display_name: "CLAUDE", description: "", notes: "", icon_light: null, icon_dark: null, subscription_url: null });
  });

  it("lists every installed runtime once for the settings, the rest by label", () => {
    const machines = [machine("local", true, ["b", "a"]), machine("p2p:x", false, ["c", "a"])];
    expect(settingsAgents(machines, { order: ["c"], hidden: ["a"] })).toEqual([
      { id: "c", label: "C", shown: true },
      { id: "a", label: "A", shown: false },
      { id: "b", label: "B", shown: true },
    ]);
  });

  it.each<[string, string, "before" | "after", string[]]>([
    ["d", "b", "before", ["a", "d", "b", "c"]],
    ["a", "c", "after", ["b", "c", "a", "d"]],
    ["a", "a", "after", ["a", "b", "c", "d"]],
    ["x", "b", "before", ["a", "b", "c", "d"]],
    ["a", "x", "before", ["a", "b", "c", "d"]],
  ])("moving %s %s→%s", (id, target, where, want) => {
    const all = ["a", "b", "c", "d"];
    expect(movedOrder(all, all, id, target, where)).toEqual(want);
  });

  it("applies a reordered subset in the places it held and appends new ids", () => {
    expect(movedOrder(["a", "b", "c", "d"], ["b", "d"], "d", "b", "before")).toEqual(["a", "d", "c", "b"]);
    expect(movedOrder(["a", "b"], ["new", "a", "b"], "b", "new", "before")).toEqual(["b", "a", "new"]);
  });

  it("a move in the listed agents keeps the saved place of an agent not listed now", () => {
    // "x" sits on a machine whose status has not loaded: it is saved but not listed.
    expect(movedOrder(["c", "x", "a"], ["c", "a"], "a", "c", "before")).toEqual(["a", "x", "c"]);
    // A listed agent that was never saved joins the saved order.
    expect(movedOrder(["x"], ["a", "b"], "b", "a", "before")).toEqual(["x", "b", "a"]);
  });
});

describe("usage meter: windows and texts", () => {
  it.each([
    [90 * min, "1h 30m"],
    [50 * 60 * min, "2d 2h"],
    [30_000, "<1m"],
    [-5_000, "now"],
    [0, "now"],
    [59 * min + 59_000, "59m"],
    [24 * 60 * min, "1d 0h"],
  ])("a reset %d ms away reads %s", (ahead, want) => expect(resetText(now + ahead, now)).toBe(want));

  it("keeps windows whose percentage is a number, in display order", () => {
    expect(windowsOf({ monthly_used_pct: 3, session_used_pct: 90, session_resets_at_ms: now, weekly_used_pct: null }).map((w) => [w.key, w.short, w.pct, w.resetsAtMs])).toEqual([
      ["session", "5h", 90, now],
      ["monthly", "Month", 3, null],
    ]);
    expect(windowsOf(null)).toEqual([]);
    expect(windowsOf({ session_used_pct: 20, session_resets_at_ms: 5, weekly_used_pct: 3 }).map((w) => [w.key, w.pct, w.resetsAtMs])).toEqual([
      ["session", 20, 5],
      ["weekly", 3, null],
    ]);
  });

  const answer = (over: Partial<UsageAnswer> = {}): UsageAnswer => ({
    usage: { session_used_pct: 89.6, weekly_used_pct: 90 }, detail: "Pro plan", checked_at_ms: now - min, ...over,
  });
  const view = (o: Partial<Parameters<typeof meterView>[0]>) =>
    meterView({ name: "Claude", hostLabel: "box", live: true, answer: answer(), error: null, now, ...o });

  it("draws 89.6 % as 90 % in blue and 90 % in red", () => {
    const { windows } = view({});
    expect(windows.map((w) => [w.pct >= 90, Math.round(w.pct)])).toEqual([[false, 90], [true, 90]]);
  });

  it("fades a stale answer only with a reason, the offline machine first", () => {
    const old = answer({ checked_at_ms: now - staleAfterMs - 1 });
    expect(view({ answer: old, live: false, error: "boom" }).tooltip.refreshNote).toBe("Couldn't refresh: box is offline");
    expect(view({ answer: old, error: "boom" }).tooltip.refreshNote).toBe("Couldn't refresh: boom");
    expect(view({ answer: old }).tooltip.refreshNote).toBe("Couldn't refresh: Pro plan");
    expect(view({ answer: answer({ checked_at_ms: now - staleAfterMs - 1, detail: null }) }).faded).toBe(false);
    expect(view({ answer: answer({ checked_at_ms: now - staleAfterMs }), live: false }).faded).toBe(false);
  });

  it.each<[string, Partial<Parameters<typeof meterView>[0]>, { text: string; red: boolean }, string]>([
    ["no answer yet", { answer: undefined }, { text: "checking…", red: false }, "Checking usage…"],
    ["an error", { answer: undefined, error: "not connected" }, { text: "no usage", red: true }, "not connected"],
    ["an answer without usage", { answer: answer({ usage: null, detail: null }) }, { text: "no usage", red: false }, "No usage reported yet."],
    ["a detail", { answer: answer({ usage: null, detail: "Sign in first" }) }, { text: "no usage", red: false }, "Sign in first"],
  ])("without windows: %s", (_name, o, empty, line) => {
    const v = view(o);
    expect([v.empty, v.tooltip.lines]).toEqual([empty, [line]]);
    expect(v.label).toBe("Claude usage");
  });
});

describe("sync version, badges and run logs", () => {
  const rec = (over: Partial<CompatRecord>): CompatRecord => ({ state: "compatible", gateway_version: "0.4.2", expected_gw_version: "0.4.2", local_platform: "linux-x64", ...over });
  it.each<[string, Partial<CompatRecord>, ReturnType<typeof syncLabels>]>([
    ["the same build", {}, { armed: "Reinstall same build?", hover: "Install this app’s gateway (0.4.2) on this machine again" }],
    ["another build", { gateway_version: "0.4.1+b7" }, { armed: "Confirm sync", hover: "Install this app’s gateway (0.4.2) on this machine, replacing 0.4.1 build 7" }],
    ["no expected version", { expected_gw_version: null }, null],
    ["an app without a gateway", { local_platform: undefined }, null],
  ])("sync labels for %s", (_n, over, want) => expect(syncLabels(rec(over))).toEqual(want));

  it.each<[string, Partial<CompatRecord>, string | null, boolean]>([
    ["incompatible", { state: "incompatible", gateway_version: "0.0.9" }, "incompatible", true],
    ["too old", { state: "too_old" }, "incompatible", true],
    ["outdated", { state: "outdated", gateway_version: "0.4.0" }, "update available", false],
    ["compatible", {}, null, false],
  ])("badge of a %s machine", (_n, over, text, red) => {
    const b = compatBadge(rec(over));
    expect(b ? [b.text, b.red] : null).toEqual(text === null ? null : [text, red]);
  });

  it("hovers the badge with both versions", () => {
    expect(compatBadge(rec({ state: "outdated", gateway_version: "0.4.0" }))!.hover).toBe("gateway 0.4.0 · app expects 0.4.2");
  });

  it("shows a run's last non-empty lines, or that it wrote none", () => {
    expect(runLogLines(["", "  ", "\t"])).toEqual(["(the run wrote no output)"]);
    expect(runLogLines(["a", "", "b  ", "c"], 2)).toEqual(["b", "c"]);
  });
});
