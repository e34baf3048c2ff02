import { describe, expect, it } from "vitest";
import { skillsListSchema } from "../../gateway/model/skillsContract";
import { agentsLabel, foundSkills, originTip, skillRows, syncNotes, type MachineSkillList } from "./skillStatus";

const machine = (host: string, name: string, list: unknown): MachineSkillList => ({ host, name, list: skillsListSchema.parse(list) });
const labels = new Map([["claude", "Claude Code"], ["codex", "Codex"], ["echo", "Echo"]]);
const fmt = (hash: string, linked = true) => ({ name: "fmt", description: "Formats", hash, updated_at: 1, links: [{ dir: "/a", state: linked ? "linked" : "missing" }] });
const targets = [{ dir: "/a", agents: ["claude"] }, { dir: "/b", agents: ["codex"] }];

describe("skill rows across machines", () => {
  it.each<[string, MachineSkillList[], boolean, string | null]>([
    ["everywhere, same hash, every agent linked", [machine("local", "Box", { skills: [fmt("h")], targets: [{ dir: "/a", agents: ["claude", "codex"] }] })], false, null],
    ["missing on a machine", [machine("local", "Box", { skills: [fmt("h")], targets }), machine("p2p:b", "Laptop", { targets })], false, "Not on Laptop yet · Not in Codex"],
    ["missing while syncing", [machine("local", "Box", { skills: [fmt("h")] }), machine("p2p:b", "Laptop", {})], true, "Syncing to Laptop…"],
    ["lacking on this computer", [machine("p2p:b", "Laptop", { skills: [fmt("h")] }), machine("local", "Box", {})], false, "Not on this machine yet"],
    ["different hashes", [machine("local", "Box", { skills: [fmt("a")] }), machine("p2p:b", "Laptop", { skills: [fmt("b")] })], false, "Versions differ; syncing"],
  ])("%s", (_n, machines, running, status) => {
    expect(skillRows(machines, ["claude", "codex"], labels, running).map((r) => r.status)).toEqual([status]);
  });

  it("leaves unsupported agents out of Not in and names folders in conflict", () => {
    const list = { skills: [{ ...fmt("h"), links: [{ dir: "/a", state: "linked" }, { dir: "/c", state: "conflict" }] }], targets, unsupported: ["codex"] };
    const [row] = skillRows([machine("local", "Box", list), machine("p2p:b", "Laptop", list)], ["claude", "codex", "echo"], labels, false);
    expect(row!.status).toBe("Not in Echo");
    expect(row!.conflicts.map((c) => c.text)).toEqual(["A different fmt is in /c on Box", "A different fmt is in /c on Laptop"]);
    expect(row!.conflicts[0]!.tooltip).toBe("A different fmt is in /c on Box; agents reading that folder use that one.");
  });

  it("reads a list that does not fit as empty and drops entries without a name", () => {
    expect(skillsListSchema.parse("nope").skills).toEqual([]);
    expect(skillsListSchema.parse({ skills: [{ hash: "x" }, { name: "ok", updated_at: Number.POSITIVE_INFINITY }] }).skills.map((s) => [s.name, s.updated_at])).toEqual([["ok", 0]]);
  });
});

describe("skill notes and found skills", () => {
  const ms = [{ host: "local", name: "Box" }, { host: "p2p:b", name: "Laptop" }, { host: "p2p:c", name: "Old" }];
  it("lists syncing, outdated machines, errors once and unsupported agents", () => {
    const notes = syncNotes(ms, { running: true, errors: { "p2p:b": "fmt: disk full", local: "timed out" }, outdated: ["p2p:c"] }, { local: "timed out" }, ["Codex"]);
    expect(notes).toEqual(["Syncing…", "Update Palvenor on Old to sync skills.", "Box: timed out", "Laptop: fmt: disk full", "Codex can't use skills yet."]);
  });

  it.each([
    [[], "No installed agent"],
    [["A", "B", "C"], "A, B and C"],
    [["A", "B", "C", "D", "E"], "A, B and 3 more"],
  ])("agents label of %j", (agents, want) => expect(agentsLabel(agents)).toBe(want));

  it("groups the agents' own skills by their agents, shareable only from a folder", () => {
    const list = {
      targets: [{ dir: "/x", agents: ["codex"] }],
      unmanaged: [{ name: "zz", description: "Z", dir: "/x" }],
      agent_skills: [
        { name: "pdf", description: "PDF", dir: "/p", agents: ["claude"], from: "plugin", plugin: "docs" },
        { name: "git", description: "", agents: ["claude"], from: "built_in" },
        { name: "own", description: "", dir: "/o", agents: ["claude"], from: "folder" },
      ],
    };
    const groups = foundSkills([machine("local", "Box", list)], labels);
    expect(groups.map((g) => [g.label, g.skills.map((s) => `${s.name}:${s.origin}:${s.shareDir ?? "-"}`)])).toEqual([
      ["Claude Code", ["git:built in:-", "own:in /o:/o", "pdf:from plugin docs:-"]],
      ["Codex", ["zz:in /x:/x"]],
    ]);
    expect(originTip(groups[0]!.skills[2]!)).toBe("From plugin docs\nPDF");
    expect(foundSkills([machine("local", "Box", list), machine("p2p:b", "Laptop", {})], labels)[0]!.label).toBe("Claude Code on Box");
  });
});
