import { describe, expect, it } from "vitest";
import type { ComposerMention } from "../../model/mentions";
import { applyCommand, labelRank, matchCommands, rankGroup, refuseSend, slashQuery, tokenAtCaret } from "./composer";

describe("slash commands", () => {
  it.each([
    ["/rev", 4, "rev"],
    ["/", 1, ""],
    ["/review now", 7, "review"],
    ["/review now", 11, null],
    ["say /rev", 8, null],
    [" /rev", 5, null],
  ])("%j at %i", (text, caret, q) => expect(slashQuery(text, caret)).toBe(q));

  it("names that start with the query come before those that contain it; choosing keeps the rest", () => {
    const cmds = [{ name: "preview" }, { name: "review" }, { name: "compact" }];
    expect(matchCommands(cmds, "rev").map((c) => c.name)).toEqual(["review", "preview"]);
    expect(applyCommand("/re   fix the bug", "review")).toEqual({ text: "/review fix the bug", caret: 8 });
  });
});

describe("picker ranking", () => {
  it("a label starting with the query ranks before one where it follows a dash, before one inside a word", () => {
    const labels = ["Reviewer", "code-review", "Preview", "Other"];
    expect(rankGroup(labels, (l) => l, "rev", 10)).toEqual({ shown: ["Reviewer", "code-review", "Preview"], hidden: 0 });
    expect(rankGroup(labels, (l) => l, "", 2)).toEqual({ shown: ["Reviewer", "code-review"], hidden: 2 });
    expect(labelRank("a.b", "a.b")).toBeNull();
  });
});

describe("tokens and refusals", () => {
  const file = (hostId: string): ComposerMention => ({ start: 4, end: 9, token: "@a.ts", hostId, reference: { type: "file_reference", path: "a.ts", workspace_path: "/w" } });
  it("Backspace at a token's end and Delete at its start take the whole token", () => {
    expect(tokenAtCaret([file("local")], 9, "Backspace")?.token).toBe("@a.ts");
    expect(tokenAtCaret([file("local")], 4, "Delete")?.token).toBe("@a.ts");
    expect(tokenAtCaret([file("local")], 8, "Backspace")).toBeNull();
  });
  it("a file of another machine and images while steering are refused", () => {
    expect(refuseSend({ mentions: [file("other")], hostId: "local", attachments: 0, steering: false })).toMatch(/another machine/);
    expect(refuseSend({ mentions: [], hostId: "local", attachments: 1, steering: true })).toMatch(/mid-turn/);
    expect(refuseSend({ mentions: [file("local")], hostId: "local", attachments: 1, steering: false })).toBeNull();
  });
});
