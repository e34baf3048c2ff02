import { describe, expect, it } from "vitest";
import { checkLabel, machineNames } from "./names";
import { addMachine, checkPairing, formatCodeInput, isValidCode, pairedFromBare, pairedToBare, parsePairing } from "./pairing";
import { mergeHosts, planAutoConnect, type AccountMachine, type HostEntry } from "./registry";
import { andList, displayLabel, duration, keepAwakeLine, labelOfHost, relativeTime, statusWord } from "./texts";
import {
  automaticTarget, compatFromParams, compatLabel, failureText, fixPlan, installCommand, progressText,
  versionText, type CompatRecord,
} from "./versions";
import { agentForNewChat, counts, installedAndAvailable, offeringOrder, readiness, summaryText, type RuntimeRow } from "./readiness";
import { batches, clampTimes, clockSlackMs, planSync, type ClampNote, type MachineSkills } from "./skillPlan";
import { credentialsStepState, derive, initialWizard, primaryEnabled, primaryLabel, type WizardState } from "./wizard";
import { countdownText, normaliseServerValue, parseAccountStatus, sameUrl, serverSummary, type BackendView } from "./account";

// The texts the user reads, as the page shows them.
const invalidStringText = "That doesn't look like a valid pairing string.";
const wholeStringText = "Paste the whole pairing string `gw p2p` prints (starts with palvenorp2p1:).";

const pairingOf = (payload: unknown) =>
  "palvenorp2p1:" + btoa(JSON.stringify(payload)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
const good = pairingOf({ id: "abcdef0123456789xyz", relays: ["https://relay.example"], token: "t" });

describe("machine names", () => {
  const namesOf = (labels: readonly string[]) => machineNames(labels.map((label, i) => ({ id: `h${i}`, label }))).map((n) => n.name);

  it.each([
    ["My Box!", "my-box"],
    ["my-box", "my-box"],
    ["!!!", "machine"],
    ["  Dev  Server 2 ", "dev-server-2"],
    ["Ünïcode box", "n-code-box"],
    ["a".repeat(70), "a".repeat(63)],
    ["x".repeat(62) + "-yz", "x".repeat(62)],
  ])("a machine labelled %j is named %j", (label, want) => expect(namesOf([label])).toEqual([want]));

  it("makes names unique in order, cutting long slugs for the suffix", () => {
    expect(namesOf(["My Box!", "my-box", "MY BOX", "!!"])).toEqual(["my-box", "my-box-2", "my-box-3", "machine"]);
    const long = "b".repeat(63);
    expect(namesOf([long, long])).toEqual([long, "b".repeat(61) + "-2"]);
  });

  it("checks a new label against the other machines only", () => {
    const ms = [{ id: "p2p:a", label: "Box" }, { id: "p2p:b", label: "Other" }];
    expect(checkLabel(ms, "p2p:a", "  ")).toBe("A machine needs a name.");
    expect(checkLabel(ms, "p2p:a", "other!")).toBe("Another machine is already other.palv.");
    expect(checkLabel(ms, "p2p:a", "BOX")).toBeNull();
    expect(machineNames(ms)).toEqual([{ host_id: "p2p:a", name: "box" }, { host_id: "p2p:b", name: "other" }]);
  });
});

describe("pairing strings", () => {
  it.each([
    ["no prefix", "abc", { ok: false, error: wholeStringText }],
    ["prefix in other case", "PALVENORP2P1:abc", { ok: false, error: wholeStringText }],
    ["garbage after prefix", "palvenorp2p1:!!!", { ok: false, error: invalidStringText }],
    ["no token", pairingOf({ id: "abc", relays: [] }), { ok: false, error: invalidStringText }],
    ["relays not texts", pairingOf({ id: "abc", relays: [1], token: "t" }), { ok: false, error: invalidStringText }],
    ["not an object", pairingOf([1, 2]), { ok: false, error: invalidStringText }],
  ])("%s is refused", (_name, text, want) => expect(checkPairing(text, "")).toEqual(want));

  it("accepts a padded or unpadded string and defaults the label", () => {
    const r = checkPairing(`  ${good}  `, "");
    expect(r).toEqual({ ok: true, entry: { id: "p2p:abcdef0123456789xyz", label: "abcdef0123…", addr: "abcdef0123456789xyz" }, pairing: good });
    expect(checkPairing(good, "  Lab box ")).toMatchObject({ entry: { label: "Lab box" } });
    expect(parsePairing(good + "==")).not.toBeNull();
    expect(parsePairing("palvenorp2p1:" + "A".repeat(20_000))).toBeNull();
  });

  it("reads stored entries field by field and keeps pending strings apart", () => {
    const stored = pairedFromBare([
      { id: "p2p:a", label: "A", addr: "a", pairedAt: 5 },
      { id: "p2p:b", label: "old", addr: "b", dnsName: "B" },
      { id: "legacy", label: "L", addr: "l", pairing: good },
      { id: "bad", label: "X", addr: "x" },
      { id: "p2p:c", label: 3, addr: "c" },
      { id: "p2p:d", label: "D", addr: "d", pairing: "nope" },
      "junk",
    ]);
    expect(stored.machines).toEqual([
      { id: "p2p:a", label: "A", addr: "a", pairedAt: 5 },
      { id: "p2p:b", label: "B", addr: "b" },
      { id: "legacy", label: "L", addr: "l" },
    ]);
    expect([...stored.pending]).toEqual([["legacy", good]]);
    expect(pairedToBare(stored)[2]).toEqual({ id: "legacy", label: "L", addr: "l", pairing: good });
    expect(pairedFromBare({ not: "a list" }).machines).toEqual([]);
  });

  it("keeps the old label when a saved machine is paired again", () => {
    const list = [{ id: "p2p:a", label: "Mine", addr: "a" }];
    expect(addMachine(list, { id: "p2p:a", label: "abc…", addr: "a", pairedAt: 9 })).toEqual([{ id: "p2p:a", label: "Mine", addr: "a", pairedAt: 9 }]);
    expect(addMachine(list, { id: "p2p:b", label: "B", addr: "b" })).toHaveLength(2);
  });

  it.each([
    ["abcdefgh 01", "ABCD-EFGH", false],
    ["bcdf ghjk", "BCDF-GHJK", true],
    ["bcd", "BCD", false],
    ["bcdf-ghjk-lm", "BCDF-GHJK", true],
  ])("code field %j shows %j (valid %s)", (typed, shown, valid) => {
    expect(formatCodeInput(typed)).toBe(shown);
    expect(isValidCode(shown)).toBe(valid);
  });
  it("accepts a lower-case code with a space", () => expect(isValidCode("bcdf ghjk")).toBe(true));
});

describe("host registry", () => {
  const local: HostEntry = { id: "local", alias: "local", label: "local", kind: "local" };
  const acct = (id: string, online: boolean): AccountMachine => ({ id, host_id: `p2p:${id}`, label: id.toUpperCase(), relays: [], online, last_seen_at_ms: null });

  it("merges the host list, paired machines and account machines without this computer", () => {
    const merged = mergeHosts([local], [{ id: "p2p:a", label: "A", addr: "a" }], [acct("a", true), acct("me", true), acct("b", false)], "me");
    expect(merged.map((h) => [h.id, h.alias, h.label])).toEqual([
      ["local", "local", "local"],
      ["p2p:a", "a", "A"],
      ["p2p:b", "b", "B"],
    ]);
  });

  it("connects each host once and waits for offline account machines", () => {
    const base = { paired: [{ id: "p2p:a", label: "A", addr: "a" }], account: [acct("b", false), acct("me", true)], localEndpointId: "me" };
    const first = planAutoConnect(new Set(), { ...base, listed: null });
    expect([first.hostConnect, first.dial]).toEqual([[], ["p2p:a"]]);
    const second = planAutoConnect(first.attempted, { ...base, listed: [local] });
    expect([second.hostConnect, second.dial]).toEqual([["local"], []]);
    const online = planAutoConnect(second.attempted, { ...base, listed: [local], account: [acct("b", true)] });
    expect(online.dial).toEqual(["p2p:b"]);
    const gone = planAutoConnect(online.attempted, { ...base, listed: [local], paired: [], account: [] });
    expect([...gone.attempted]).toEqual(["local"]);
  });
});

describe("machine texts", () => {
  const now = Date.UTC(2026, 5, 15, 12, 0, 0);
  it.each([
    ["local", "local", "local", "This machine"],
    [" This Machine ", undefined, "local", "This machine"],
    ["local", "p2p", "p2p:x", "local"],
    ["Box", "local", "local", "Box"],
  ])("display label %j %j %j", (label, kind, id, want) => expect(displayLabel(label, kind, id)).toBe(want));

  it("names hosts by id", () => {
    expect(labelOfHost(null, [])).toBe("");
    expect(labelOfHost("local", [])).toBe("This machine");
    expect(labelOfHost("p2p:z", [])).toBe("p2p:z");
    expect(labelOfHost("p2p:z", [{ id: "p2p:z", label: "Zed", kind: "p2p" }])).toBe("Zed");
  });

  it.each([
    [30_000, "now"],
    [59 * 60_000, "59m"],
    [90 * 60_000, "1h"],
    [49 * 3600_000, "2d"],
    [-5000, "now"],
  ])("a machine offline since %i ms ago reads offline · %s", (ago, want) => expect(statusWord("offline", now - ago, now)).toBe(`offline · ${want}`));

  it.each([
    [44_000, "just now"],
    [59.6 * 60_000, "1 hour ago"],
    [5 * 60_000, "5 min ago"],
    [3 * 3600_000, "3 hours ago"],
    [30 * 3600_000, "yesterday"],
    [3 * 86_400_000, "3 days ago"],
  ])("relative time of %i ms is %s", (ago, want) => expect(relativeTime(now - ago, now)).toBe(want));

  it("adds the age to the offline status word", () => {
    expect(statusWord("offline", now - 2 * 3600_000, now)).toBe("offline · 2h");
    expect(statusWord("up", now - 2 * 3600_000, now)).toBe("connected");
  });

  it.each([
    [0, "0s"],
    [45_000, "45s"],
    [61_000, "1m 1s"],
    [3_600_000, "1h"],
    [(2 * 86_400 + 3 * 3600 + 59) * 1000, "2d 3h"],
    [-1000, "0s"],
  ])("duration %i is %s", (ms, want) => expect(duration(ms)).toBe(want));

  it.each([
    [{ holding: true, running: 2 }, "Keeping awake · 2 chats running"],
    [{ holding: true, running: 1, on_battery: true, mode: "always" }, "Keeping awake · 1 chat running · Sleeps if the lid closes"],
    [{ holding: false, reason: "no inhibitor" }, "Can't keep awake: no inhibitor"],
    [{ mode: "never", on_battery: true }, "Not keeping awake"],
    [{}, "Keeps awake while agents run"],
  ])("keep-awake %j", (k, want) => expect(keepAwakeLine(k)).toBe(want));

  it("joins names in English", () => expect([andList(["a"]), andList(["a", "b"]), andList(["a", "b", "c"])]).toEqual(["a", "a and b", "a, b and c"]));
});

describe("gateway versions", () => {
  const rec = (g: string | null, e: string | null, more: Partial<CompatRecord> = {}): CompatRecord => ({ state: "outdated", gateway_version: g, expected_gw_version: e, ...more });
  const base = "https://releases.example";

  it("compares builds, dev builds and release numbers", () => {
    const r = rec("1.2.3+b7.dev", "1.2.3+b9", { local_platform: "linux-x64" });
    expect(compatLabel({ ...r, state: "compatible" }, true)).toEqual({ text: "Gateway out of date", detail: "build 7 → 9", blocked: false });
    expect(automaticTarget(r)).toBeNull();
    // Equal releases (or one unreadable) are neither older nor newer: at most another build.
    const seen = (g: string, e: string) => compatLabel(rec(g, e, { state: "compatible" }), true)?.text;
    expect([seen("1.2", "1.2.0"), seen("1.2.3+b1", "1.2.3"), seen("x", "1.0.0"), seen("v2.0.0", "1.9.9")]).toEqual([
      "Gateway on a different build", "Gateway newer than this app", "Gateway on a different build", "Gateway newer than this app",
    ]);
    expect(versionText("v1.2.3+b5.abcdef12")).toBe("v1.2.3 build 5");
    expect(versionText(null)).toBe("unknown");
  });

  it.each([
    ["gateway newer than the app, this computer", rec("2.0.0", "1.0.0"), true, { kind: "update-app" }],
    ["gateway newer than the app, remote", rec("2.0.0", "1.0.0"), false, { kind: "update-app" }],
    ["this computer behind", rec("0.9.0", "1.0.0"), true, { kind: "update-gateway" }],
    ["remote that takes our gateway", rec("0.9.0", "1.0.0", { local_platform: "l", gateway_platform: "l" }), false,
      { kind: "push-gw", version: "1.0.0", fallback: { kind: "remote-cmd", commands: ["gw self-update"] } }],
    ["same release on another platform", rec("1.0.0+b1", "1.0.0+b2", { local_platform: "l", gateway_platform: "m" }), false,
      { kind: "remote-manual", note: "That machine runs an older build of this release on another platform — build gw from this commit there." }],
    ["remote that can self-update", rec("0.9.0", "v1.0.0+b4"), false,
      { kind: "update-remote", version: "1.0.0", fallback: { kind: "remote-cmd", commands: ["gw self-update"] } }],
    ["too old to self-update", rec("v0.1.0", "1.0.0"), false,
      { kind: "remote-install", commands: ["curl --proto '=https' --tlsv1.2 -LsSf https://releases.example/gw/v1.0.0/gw-daemon-installer.sh | sh", "gw self-update"] }],
    ["too old, with a version that is not plain", rec("v0.1.0", "1.0.0; rm -rf ~"), false,
      { kind: "remote-manual", note: "Update this gateway's gw binary, then run gw self-update." }],
  ])("fix plan: %s", (_n, r, local, want) => expect(fixPlan(r, local, base)).toEqual(want));

  it("builds install commands only from plain versions and servers", () => {
    expect(installCommand(base, "V1.2.3+b4.abcdef1")).toContain("/gw/v1.2.3+b4.abcdef1/");
    for (const bad of ["1.2.3 && curl evil", "1.2.3+`id`", "1.2", "$(id)", "1.2.3\n"]) expect(installCommand(base, bad)).toBeNull();
    expect(installCommand("http://insecure.example", "1.0.0")).toBeNull();
    expect(installCommand("https://x.example/path;id", "1.0.0")).toBeNull();
  });

  it("labels records", () => {
    expect(compatLabel(rec("1.0.0", "1.1.0", { state: "incompatible" }), false)).toEqual({ text: "Gateway incompatible", detail: "1.0.0 → 1.1.0", blocked: true });
    expect(compatLabel(rec("1.0.0", "1.1.0"), false)).toBeNull();
    expect(compatLabel(rec("1.0.0", "1.1.0"), true)?.text).toBe("Gateway out of date");
    expect(compatLabel(rec("1.2.0", "1.1.0", { state: "compatible" }), true)?.text).toBe("Gateway newer than this app");
    expect(compatLabel(rec("1.1.0+abcdef0", "1.1.0+1234567", { state: "compatible", local_platform: "l" }), false)?.text).toBe("Gateway on a different build");
    expect(compatLabel(rec("1.1.0", "1.1.0", { state: "compatible" }), true)).toBeNull();
  });

  it.each([
    [rec("0.9.0", "1.0.0", { local_platform: "l", gateway_platform: "l" }), { kind: "push", version: "1.0.0" }],
    [rec("0.9.0", "1.0.0", { local_platform: "l" }), { kind: "release", version: "1.0.0" }],
    [rec("1.0.0+b1", "1.0.0+b2"), null],
    [rec("0.9.0", "1.0.0", { state: "compatible" }), null],
    [rec("0.1.0", "1.0.0"), null],
    [rec("1.1.0", "1.0.0"), null],
  ])("automatic target %#", (r, want) => expect(automaticTarget(r)).toEqual(want));

  it("reads records and failures defensively", () => {
    expect(compatFromParams({ state: "compatible", gateway_version: 3 })).toBeNull();
    expect(compatFromParams({ gateway_version: "1" })).toBeNull();
    expect(compatFromParams({ state: "x" })).toEqual({ state: "x", gateway_version: null, expected_gw_version: null });
    // A gateway version that does not read is taken as too old to update itself.
    expect(fixPlan(rec("junk", "1.0.0"), false, base)).toMatchObject({ kind: "remote-install" });
    expect(failureText({ trigger: "provision", at_ms: 1, log_path: "", log_tail: [] })).toBe("Starting the local gateway failed.");
    expect(failureText({ trigger: "upgrade", at_ms: 1, log_path: "", log_tail: [] })).toBe("Gateway update failed — Palvenor kept the previous version.");
    expect(progressText({ version: "1.0.0", sent: 1_250_000, total: 10_000_000 }, undefined)).toBe("Sending Gateway 1.0.0 · 1.3 of 10.0 MB…");
    expect(progressText(undefined, { version: "1.0.0", whenIdle: true })).toBe("Updating to 1.0.0 once its chats are idle…");
  });
});

describe("agent readiness", () => {
  const rows: RuntimeRow[] = [
    { vantrel: "claude", label: "Claude", installed: true, auth: "no" },
    { vantrel: "codex", label: "Codex", installed: true, auth: "yes" },
    { vantrel: "gem", label: "Gem", installed: true },
    { vantrel: "amp", label: "Amp", installed: false },
    { vantrel: "odd", label: "Odd", installed: true, undetermined: true },
  ];
  it.each([
    ["codex", "connected", "Connected", false],
    ["gem", "unverified", "Sign-in unknown", false],
    ["odd", "unchecked", "Couldn't check", false],
    ["nope", "unchecked", null, false],
    ["claude", "signin", "Needs sign-in", true],
    ["amp", "missing", "Not installed", true],
  ])("%s reads %s", (id, kind, word, blocked) => expect(readiness(id, rows)).toMatchObject({ kind, word, blocked }));

  it("orders, counts and picks agents", () => {
    const agents = ["claude", "amp", "gem", "codex"].map((id) => ({ id }));
    expect(offeringOrder(agents, rows).map((a) => a.id)).toEqual(["codex", "gem", "claude", "amp"]);
    const c = counts(rows);
    expect(c).toMatchObject({ total: 5, installed: 4, needsSignIn: 1, ready: 3, unverified: 1, signInLabels: ["Claude"] });
    expect(summaryText(c)).toBe("3 agents ready, 1 needs sign-in");
    expect(summaryText(counts([]))).toBe("No agents installed");
    const chats = [
      { hostId: "local", agentId: "gem", lastPromptMs: 5, createdMs: 1 },
      { hostId: "local", agentId: "claude", lastPromptMs: 9, createdMs: 1 },
      { hostId: "other", agentId: "codex", lastPromptMs: 99, createdMs: 1 },
    ];
    const pick = (over: object) => agentForNewChat({ explicit: null, remembered: null, chats, hostId: "local", agents, defaultId: "claude", rows, ...over });
    expect(pick({ explicit: "amp" })).toBe("amp");
    expect(pick({ remembered: "claude" })).toBe("gem");
    expect(pick({ remembered: "codex" })).toBe("codex");
    // No chat on this machine: the default, or the first usable agent when it is blocked.
    expect(pick({ chats: [] })).toBe("codex");
    expect(pick({ chats: [], defaultId: "gem" })).toBe("gem");
  });
});

describe("installed and available agents", () => {
  it("counts any uninstall record as installed and always shows those with an install record", () => {
    const rows: RuntimeRow[] = ["a", "b", "c", "d"].map((v) => ({ vantrel: v, label: v, installed: v === "a" }));
    // b's uninstall has ended (done or failed) and the gateway already reports it gone; c installs.
    const jobs = new Set(["uninstall:b", "install:c"]);
    const split = installedAndAvailable(rows, (kind, r) => jobs.has(`${kind}:${r.vantrel}`));
    expect([split.installed, split.installing, split.folded].map((l) => l.map((r) => r.vantrel))).toEqual([["a", "b"], ["c"], ["d"]]);
  });
});

describe("setup wizard", () => {
  const ready: WizardState = { ...initialWizard("local"), connection: "ready" };
  const row = (vantrel: string, auth: string): RuntimeRow => ({ vantrel, label: vantrel, installed: true, auth });
  it.each([
    ["one ready, one needing sign-in, on the agents step", ready, [row("a", "yes"), row("b", "no")], "Continue to credentials", true, "done"],
    ["the same on the credentials step", { ...ready, focus: "credentials" as const }, [row("a", "yes"), row("b", "no")], "Finish setup", true, "done"],
    ["every agent needing sign-in", ready, [row("a", "no")], "Continue to credentials", false, "attention"],
    ["every agent needing sign-in, on the credentials step", { ...ready, focus: "credentials" as const }, [row("a", "no")], "Finish setup", false, "current"],
    ["all signed in, on the credentials step", { ...ready, focus: "credentials" as const }, [row("a", "yes")], "Finish setup", true, "done"],
    ["nothing installed", ready, [{ vantrel: "a", label: "a", installed: false }], "Finish setup", false, "attention"],
    ["rows not known yet", ready, undefined, "Finish setup", false, "inactive"],
  ])("%s", (_name, s, rows, label, enabled, credentials) => {
    const d = derive(s, rows);
    expect([primaryLabel(s, d), primaryEnabled(s, d), credentialsStepState(d)]).toEqual([label, enabled, credentials]);
  });

  it("finishes with the machines already set up while the next one still connects", () => {
    const s: WizardState = { ...initialWizard("p2p:c"), connection: "connecting", completed: [{ id: "local", label: "L", rows: [] }, { id: "p2p:b", label: "B", rows: [] }] };
    expect([primaryLabel(s, derive(s, undefined)), primaryEnabled(s, derive(s, undefined))]).toEqual(["Finish with 2 machines", true]);
  });
});

describe("skill plan", () => {
  const m = (host: string, skills: Array<[string, number, string]>, removed: Array<[string, number]> = []): MachineSkills => ({
    host,
    skills: skills.map(([name, updated_at, hash]) => ({ name, updated_at, hash })),
    removed: removed.map(([name, deleted_at]) => ({ name, deleted_at })),
  });

  it.each([
    ["newest wins", [m("A", [["s", 1, "a"]]), m("B", [["s", 2, "b"]])], [{ kind: "copy", name: "s", from: "B", to: ["A"] }]],
    ["equal times: greater hash", [m("A", [["s", 5, "b"]]), m("B", [["s", 5, "a"]])], [{ kind: "copy", name: "s", from: "A", to: ["B"] }]],
    ["exact tie: nothing", [m("A", [["s", 5, "a"]]), m("B", [["s", 5, "a"]])], []],
    ["deleted after the change", [m("A", [], [["s", 10]]), m("B", [["s", 5, "a"]])], [{ kind: "remove", name: "s", deletedAt: 10, hosts: ["B"] }]],
    ["changed after the deletion", [m("A", [], [["s", 10]]), m("B", [["s", 15, "a"]])], [{ kind: "copy", name: "s", from: "B", to: ["A"] }]],
    ["older deletions are updated", [m("A", [], [["s", 10]]), m("B", [], [["s", 4]]), m("C", [])], [{ kind: "remove", name: "s", deletedAt: 10, hosts: ["B", "C"] }]],
    ["missing everywhere else", [m("A", [["x", 1, "h"], ["y", 1, "h"]]), m("B", [])], [
      { kind: "copy", name: "x", from: "A", to: ["B"] }, { kind: "copy", name: "y", from: "A", to: ["B"] }]],
  ])("%s", (_n, lists, want) => expect(planSync(lists)).toEqual(want));

  it("clamps a machine's future clock so it cannot delete later changes everywhere", () => {
    const now = 1_000_000_000;
    const year = 365 * 86_400_000;
    const seen = new Map<string, number>();
    const notes: ClampNote[] = [];
    // A deleted the skill with a clock a year ahead; B's copy is older: the deletion is carried.
    const first = clampTimes([m("A", [], [["s", now + year]]), m("B", [["s", now - 1000, "b"]])], now, seen, notes);
    expect(notes.map((n) => [n.host, n.clamped])).toEqual([["A", now]]);
    expect(planSync(first)).toEqual([{ kind: "remove", name: "s", deletedAt: now, hosts: ["B"] }]);
    // B makes the skill again later: B's version wins and goes back to A.
    const later = now + 20 * 60_000;
    const second = clampTimes([m("A", [], [["s", now + year]]), m("B", [["s", now + 10 * 60_000, "b"]])], later, seen);
    expect(planSync(second)).toEqual([{ kind: "copy", name: "s", from: "B", to: ["A"] }]);
    expect(clampTimes([m("A", [["s", Number.NaN, "h"]])], now)[0]!.skills[0]!.updated_at).toBe(0);
    expect(clampTimes([m("A", [["s", now + clockSlackMs, "h"]])], now)[0]!.skills[0]!.updated_at).toBe(now + clockSlackMs);
  });

  it("stages a large file alone", () => {
    const f = (n: number) => ({ data: "x".repeat(n) });
    expect(batches([f(10), f(524_289), f(10), f(10)]).map((b) => b.length)).toEqual([1, 1, 2]);
    expect(batches([f(300_000), f(224_288), f(1)]).map((b) => b.length)).toEqual([2, 1]);
  });
});

describe("account texts", () => {
  it.each([
    [61_000, "Expires in 1:01"],
    [999, "Expires in 0:00"],
    [0, "Code expired"],
    [-5, "Code expired"],
  ])("countdown with %i ms left", (left, want) => expect(countdownText(1000 + left, 1000)).toBe(want));

  const view = (site: string, relay: string): BackendView => ({
    site_origin: { value: site, source: "default", fallback: "https://palvenor.example" },
    relay_url: { value: relay, source: "default", fallback: "" },
  });
  it.each([
    [view("https://palvenor.example", "https://relay.palvenor.example"), "palvenor.example"],
    [view("https://palvenor.example", "https://r1.other, https://r2.other"), "palvenor.example · relay r1.other, r2.other"],
  ])("server summary %#", (v, want) => expect(serverSummary(v)).toBe(want));

  it("normalises values to save and compares relay URLs", () => {
    expect(normaliseServerValue(" https://palvenor.example/ ", "https://palvenor.example")).toBeNull();
    expect(normaliseServerValue("https://own.example//", "https://palvenor.example")).toBe("https://own.example");
    expect(normaliseServerValue("  ", "x")).toBeNull();
    expect(sameUrl("https://R.example/a/", "https://r.example/a")).toBe(true);
    expect(sameUrl("not a url/", "not a url")).toBe(true);
    expect(parseAccountStatus({ state: "signing_in", user_code: "X" })).toBeNull();
    expect(parseAccountStatus({ state: "signed_in", user: { email: "a@b" }, site_origin: "https://s" })).toMatchObject({ user: { name: "", email_verified: true } });
  });
});
