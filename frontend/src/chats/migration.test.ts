import { describe, expect, it, vi } from "vitest";
import { ViewerStateMigration } from "./migration";
import { legacyFromBare, planMigration, type MigrationRow } from "./model/migration";
import type { Json } from "./model/json";

const row = (hostId: string, sessionId: string, o: Partial<MigrationRow> = {}): MigrationRow => ({
  hostId, sessionId, title: "", workspacePath: "/w", workspaceLabel: null, hiddenAtMs: null, workspaceHiddenAtMs: null, pinnedAtMs: null, ...o,
});
const k = (host: string, rest: string) => `${host}\u0000${rest}`;

describe("legacy viewer state", () => {
  it("keeps only values of the stated form", () => {
    expect(
      legacyFromBare(
        { [k("h", "a")]: "  Plan ", [k("h", "b")]: "   ", [k("h", "c")]: 4 },
        [1, 2],
        { sessions: { [k("h", "a")]: { archivedAtMs: 5 }, [k("h", "x")]: { archivedAtMs: "5" } }, projects: { [k("h", "/p")]: { archivedAtMs: 7 } } },
        { sessions: { [k("h", "a")]: { pinnedAtMs: 9 }, [k("h", "b")]: { pinnedAtMs: null } } },
        { "h:a": 12, "h:b": Number.NaN, "h:c": "3" },
      ),
    ).toEqual({
      chatNames: { [k("h", "a")]: "Plan" },
      projectNames: {},
      archivedChats: { [k("h", "a")]: 5 },
      archivedProjects: { [k("h", "/p")]: 7 },
      pins: { [k("h", "a")]: 9 },
      lastSeen: { "h:a": 12 },
    });
  });
});

describe("migration plan", () => {
  const empty = legacyFromBare(undefined, undefined, undefined, undefined, undefined);
  const all = new Set(["h", "w"]);
  it.each<{ name: string; legacy: Partial<typeof empty>; answered: string[]; rows: MigrationRow[]; pushes: Array<[string, string, Json]>; pending: boolean }>([
    {
      name: "each kind when the machine's value differs",
      legacy: {
        chatNames: { [k("h", "a")]: "Plan" }, projectNames: { [k("h", "/w")]: "Work" }, archivedChats: { [k("h", "a")]: 5 },
        archivedProjects: { [k("h", "/w")]: 6 }, pins: { [k("h", "a")]: 1 }, lastSeen: { "h:a": 40 },
      },
      answered: ["h", "w"], rows: [row("h", "a")],
      pushes: [
        ["h", "session.set_title", { session_id: "a", title: "Plan" }],
        ["h", "workspace.set_label", { path: "/w", label: "Work" }],
        ["h", "session.set_hidden", { session_id: "a", hidden: true, hidden_at: 5 }],
        ["h", "workspace.set_hidden", { path: "/w", hidden: true, hidden_at: 6 }],
        ["h", "session.set_pinned", { session_id: "a", pinned: true }],
        ["h", "session.set_last_seen", { session_id: "a", seq: 40 }],
      ],
      pending: false,
    },
    {
      name: "values the machine already has are not sent again",
      legacy: { chatNames: { [k("h", "a")]: "Plan" }, projectNames: { [k("h", "/w")]: "Work" }, archivedChats: { [k("h", "a")]: 5 }, pins: { [k("h", "a")]: 1 } },
      answered: ["h"], rows: [row("h", "a", { title: "Plan", workspaceLabel: "Work", hiddenAtMs: 9, pinnedAtMs: 3 })],
      pushes: [], pending: false,
    },
    {
      name: "a pin of a known machine whose list has not come keeps the run pending",
      legacy: { pins: { [k("w", "b")]: 1 } }, answered: ["h"], rows: [], pushes: [], pending: true,
    },
    {
      name: "entries of unknown machines and of chats that are gone are dropped; a read cursor of 0 is not sent",
      legacy: { pins: { [k("gone", "b")]: 1, [k("h", "nochat")]: 1 }, lastSeen: { "h:a": 0, "gone:x": 4 }, projectNames: { [k("gone", "/p")]: "P" } },
      answered: ["h", "w"], rows: [row("h", "a")], pushes: [], pending: false,
    },
    {
      name: "a project without chats on an answered machine is still sent, by the entry's path",
      legacy: { archivedProjects: { [k("w", "/old")]: 3 } }, answered: ["h", "w"], rows: [],
      pushes: [["w", "workspace.set_hidden", { path: "/old", hidden: true, hidden_at: 3 }]], pending: false,
    },
    {
      name: "a read cursor waiting for its machine",
      legacy: { lastSeen: { "w:a": 4 } }, answered: ["h"], rows: [], pushes: [], pending: true,
    },
  ])("$name", ({ legacy, answered, rows, pushes, pending }) => {
    const plan = planMigration({ ...empty, ...legacy }, all, new Set(answered), rows);
    expect(plan.pushes.map((p) => [p.hostId, p.method, p.params])).toEqual(pushes);
    expect(plan.pending).toBe(pending);
  });
});

describe("migration runs", () => {
  it("waits for a machine, keeps the legacy values after a refusal and finishes once nothing is missing", async () => {
    const legacy = legacyFromBare(undefined, undefined, undefined, { sessions: { [k("w", "b")]: { pinnedAtMs: 1 } } }, { "w:b": 7 });
    const sent: string[] = [];
    let refuse = true;
    let finished = 0;
    const refetched: string[] = [];
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const m = new ViewerStateMigration({
      done: () => finished > 0,
      legacy: () => legacy,
      push: async (_h, method) => {
        sent.push(method);
        if (refuse && method === "session.set_pinned") throw new Error("busy");
      },
      refetch: (h) => void refetched.push(h),
      finish: () => void (finished += 1),
    });
    const known = new Set(["w"]);
    expect(await m.run(known, new Set(), [])).toBe(false);
    expect(sent).toEqual([]);
    const rows = [row("w", "b")];
    expect(await m.run(known, new Set(["w"]), rows)).toBe(false);
    expect(sent).toEqual(["session.set_pinned", "session.set_last_seen"]);
    expect(warn).toHaveBeenCalledWith("viewer-state migration:", "pinned chat", "refused", expect.any(Error));
    expect(finished).toBe(0);
    expect(refetched).toEqual(["w"]);
    refuse = false;
    expect(await m.run(known, new Set(["w"]), rows)).toBe(true);
    expect(finished).toBe(1);
    expect(await m.run(known, new Set(["w"]), [row("w", "b", { pinnedAtMs: 2 })])).toBe(false);
    expect(finished).toBe(1);
    warn.mockRestore();
  });

  it("one run at a time", async () => {
    let release: () => void = () => {};
    const m = new ViewerStateMigration({
      done: () => false,
      legacy: () => legacyFromBare({ [k("h", "a")]: "Name" }, undefined, undefined, undefined, undefined),
      push: () => new Promise<void>((r) => (release = r)),
      refetch: () => {},
      finish: () => {},
    });
    const first = m.run(new Set(["h"]), new Set(["h"]), [row("h", "a")]);
    expect(await m.run(new Set(["h"]), new Set(["h"]), [row("h", "a")])).toBe(false);
    release();
    expect(await first).toBe(true);
  });
});
