import { describe, expect, it } from "vitest";
import { phoneLine, testReport } from "./options";
import { linkHint, linkOf, renewalTarget, shownMachine } from "./collab";
import { rollback } from "../../gateway/api/collab";
import type { CollabSettings } from "../../gateway/api/screens";
import { mcpRows, offeredAgents, type McpMachineList } from "./mcp";
import { agentSkillGroups, fetchPicks, skillRows, skillSource, catalog, type SkillsList } from "./skills";

const list = (p: Partial<SkillsList> = {}): SkillsList => ({
  skills: [],
  targets: [{ dir: "/skills/claude", agents: ["claude"] }, { dir: "/skills/codex", agents: ["codex"] }],
  unmanaged: [],
  agent_skills: [],
  unsupported: [],
  ...p,
});
const skill = (name: string, hash: string, links: Array<[string, string]> = [["/skills/claude", "linked"], ["/skills/codex", "linked"]]) => ({
  name,
  description: `${name} skill`,
  hash,
  links: links.map(([dir, state]) => ({ dir, state })),
});
const local = { id: "local", name: "local" };
const box = { id: "p2p:box", name: "box" };
const installed = new Map([["claude", "Claude"], ["codex", "Codex"]]);

describe("skill rows", () => {
  it("a skill everywhere with one hash and every agent linked shows no status", () => {
    const lists = new Map([["local", list({ skills: [skill("pdf", "h1")] })], ["p2p:box", list({ skills: [skill("pdf", "h1")] })]]);
    expect(skillRows({ machines: [local, box], lists, installed, syncing: false })).toEqual([
      { name: "pdf", description: "pdf skill", status: "", conflicts: [] },
    ]);
  });

  it.each([
    ["missing on a machine", false, [skill("pdf", "h1")], [], "Not on box yet"],
    ["missing while a sync runs", true, [skill("pdf", "h1")], [], "Syncing to box…"],
    ["different hashes", false, [skill("pdf", "h1")], [skill("pdf", "h2")], "Versions differ; syncing"],
    ["an agent without the link", false, [skill("pdf", "h1", [["/skills/claude", "linked"]])], [skill("pdf", "h1", [["/skills/claude", "linked"]])], "Not in Codex"],
    ["missing and an agent without it", false, [skill("pdf", "h1", [["/skills/claude", "linked"]])], [], "Not on box yet · Not in Codex"],
  ])("%s", (_n, syncing, a, b, want) => {
    const lists = new Map([["local", list({ skills: a })], ["p2p:box", list({ skills: b })]]);
    expect(skillRows({ machines: [local, box], lists, installed, syncing })[0]?.status).toBe(want);
  });

  it("an agent that cannot use skills is not named as missing it; a conflict names its folder and machine", () => {
    const lists = new Map([
      ["local", list({ skills: [skill("pdf", "h1", [["/skills/claude", "linked"], ["/skills/codex", "conflict"]])], unsupported: ["codex"] })],
      ["p2p:box", list({ skills: [skill("pdf", "h1")] })],
    ]);
    const [row] = skillRows({ machines: [local, box], lists, installed, syncing: false });
    expect(row?.status).toBe("");
    expect(row?.conflicts).toEqual([
      { text: "A different pdf is in /skills/codex on this machine", title: "A different pdf is in /skills/codex on this machine; agents reading that folder use that one." },
    ]);
  });

  it("agents' own skills group by who reads them; only folder skills can be shared", () => {
    const lists = new Map([
      [
        "local",
        list({
          unmanaged: [{ name: "notes", description: "d", dir: "/skills/codex" }],
          agent_skills: [
            { name: "web", description: "w", dir: "/x", agents: ["claude"], from: "plugin", plugin: "browser" },
            { name: "base", description: "b", dir: "/y", agents: ["claude"], from: "built_in", plugin: null },
          ],
        }),
      ],
    ]);
    const groups = agentSkillGroups([local], lists, installed);
    expect(groups.map((g) => [g.label, g.skills.map((s) => [s.name, s.origin, s.dir])])).toEqual([
      ["Claude", [["base", "built in", null], ["web", "from plugin browser", null]]],
      ["Codex", [["notes", "in /skills/codex", "/skills/codex"]]],
    ]);
  });

  it("a fetch of two skills, one with a problem, preselects the usable one without Select all", () => {
    const picks = fetchPicks([
      { path: "/a", name: "a", description: "", problem: null },
      { path: "/b", name: "b", description: "", problem: "SKILL.md has no description" },
    ]);
    expect(picks).toMatchObject({ preselected: ["/a"], selectAll: false, heading: "Found 2 skills. Pick the ones to install." });
  });

  it("catalog addresses point into the publisher's main branch", () => {
    const tob = catalog.find((p) => p.name === "Trail of Bits");
    const semgrep = tob?.skills.find((s) => s.name === "semgrep");
    expect(tob && semgrep && skillSource(tob, semgrep)).toBe("https://github.com/trailofbits/skills/tree/main/plugins/static-analysis/skills/semgrep");
    expect(catalog.reduce((n, p) => n + p.skills.length, 0)).toBe(35);
  });
});

describe("MCP rows", () => {
  const server = { transport: "stdio" as const, command: "npx", args: ["srv"], url: null };
  const lists: McpMachineList[] = [
    { host: "local", name: "this machine", agents: [{ id: "codex", present: true }, { id: "claude", present: true }, { id: "gone", present: false }], servers: [{ name: "gh", server, links: [{ agent: "codex", state: "linked" }] }] },
    { host: "p2p:box", name: "box", agents: [{ id: "claude", present: true }, { id: "amp", present: true }], servers: [{ name: "gh", server, links: [{ agent: "codex", state: "failed" }] }, { name: "a", server, links: [] }] },
  ];
  it("offers installed agents present somewhere, first seen first", () =>
    expect(offeredAgents(lists, new Set(["claude", "codex", "gone"]))).toEqual(["codex", "claude"]));
  it("names sorted, the strongest state per agent, and the machines lacking a server", () => {
    const rows = mcpRows(lists, ["codex", "claude"]);
    expect(rows.map((r) => [r.name, r.lacking, r.chips.map((c) => c.state)])).toEqual([
      ["a", ["this machine"], ["off", "off"]],
      ["gh", [], ["failed", "off"]],
    ]);
  });
});

describe("collaboration", () => {
  const m = (id: string, up: boolean) => ({ id, name: id, up });
  it("shows local first, else the first connected machine, else the first", () => {
    expect(shownMachine([m("a", false), m("local", false)])?.id).toBe("local");
    expect(shownMachine([m("a", false), m("b", true)])?.id).toBe("b");
    expect(shownMachine([m("a", false)])?.id).toBe("a");
    expect(shownMachine([])).toBeNull();
  });

  const links = [{ machine: "id-b", machine_name: "b", scoped: false, reachable: true }];
  it("finds a link by identity, or by name without one, and renews an unscoped link once", () => {
    expect(linkOf(links, { machine: "id-b", machine_name: "x" }, "b")).toBe(links[0]);
    expect(linkOf(links, { machine: "id-c", machine_name: "b" }, "b")).toBeNull();
    expect(linkOf(links, null, "b")).toBe(links[0]);
    const ids = new Map([["b", { machine: "id-b", machine_name: "b" }]]);
    expect(renewalTarget([m("b", true)], ids, links, new Set())?.id).toBe("b");
    expect(renewalTarget([m("b", true)], ids, links, new Set(["b"]))).toBeNull();
    expect(renewalTarget([m("b", false)], ids, links, new Set())).toBeNull();
  });

  it.each([
    [{ up: false, identityLoading: false, link: links[0] ?? null, on: true }, "Linked; connect it to change that."],
    [{ up: false, identityLoading: false, link: null, on: false }, "Connect it to link it."],
    [{ up: true, identityLoading: true, link: null, on: false }, "Checking the machine…"],
    [{ up: true, identityLoading: false, link: links[0] ?? null, on: true }, "Linked with its full pairing; updating…"],
    [{ up: true, identityLoading: false, link: { machine: "id-b", machine_name: "b", scoped: true, reachable: false }, on: true }, "Linked, but the last call to it didn’t answer."],
    [{ up: true, identityLoading: false, link: null, on: false }, "Off: agents here don’t see it."],
  ])("link hint %#", (o, want) => expect(linkHint(o)).toBe(want));

  it("a failed save puts back only the keys it changed", () => {
    const before: CollabSettings = { enabled: true, global_access: false, max_children: 8, default_workspace: "shared", external: "ask" };
    const now = { ...before, max_children: 3, external: "off" as const };
    expect(rollback(now, before, { max_children: 3 })).toEqual({ ...before, external: "off" });
  });
});

describe("phone pushes", () => {
  it("a test reports each phone by its id's first 8 characters, or that none is registered", () => {
    expect(testReport([])).toBe("No phones registered.");
    expect(
      testReport([
        { device_id: "abcdefgh-1", ok: true, gone: false, error: null },
        { device_id: "ijklmnop-2", ok: false, gone: true, error: null },
        { device_id: "qrstuvwx-3", ok: false, gone: false, error: "timeout" },
        { device_id: "yz", ok: false, gone: false, error: null },
      ]),
    ).toBe("abcdefgh: sent · ijklmnop: gone, removed · qrstuvwx: timeout · yz: failed");
  });
  it("a phone's line names its kind, the account and muting", () =>
    expect(phoneLine({ device_id: "d", label: "", platform: "ios", muted: true, via_account: true })).toBe("iPhone or iPad · via account · muted"));
});
