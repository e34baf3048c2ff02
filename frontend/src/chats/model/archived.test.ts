import { describe, expect, it } from "vitest";
import { archivedSections, rowProjectName } from "./archived";
import type { ChatRow } from "./fleet";

const row = (sessionId: string, o: Partial<ChatRow> = {}): ChatRow =>
  ({ hostId: "h", sessionId, workspacePath: "/w/app", workspaceLabel: null, createdAtMs: 1, hiddenAtMs: null, workspaceHiddenAtMs: null, ...o }) as ChatRow;

describe("the Archived screen's sections", () => {
  it("names projects by the labels map, not by a row's older copy of the label", () => {
    const labels = new Map([["h\u0000/w/app", "Renamed"]]);
    const rows = [
      row("a", { hiddenAtMs: 5, workspaceLabel: "Old name" }),
      row("b", { workspaceHiddenAtMs: 9, workspaceLabel: "Old name" }),
      row("c", { hiddenAtMs: 3, workspacePath: "/w/lib/", workspaceLabel: "Stale" }),
    ];
    const [s] = archivedSections(["h"], rows, new Map(), labels);
    expect(s?.projects.map((p) => [p.path, p.name, p.chats.map((r) => r.sessionId)])).toEqual([["/w/app", "Renamed", ["b"]]]);
    expect(s?.chats.map((r) => [r.sessionId, rowProjectName(r, labels)])).toEqual([["a", "Renamed"], ["c", "lib"]]);
  });
});
