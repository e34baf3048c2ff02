import { describe, expect, it } from "vitest";
import {
  back, canGoBack, currentView, neighbourChat, pushView, restoreHistory, startHistory, withoutTerminals,
  type History, type View,
} from "./views";

const chat = (s: string, h = "local"): View => ({ kind: "chat", hostId: h, sessionId: s });

describe("navigation history", () => {
  it("navigating to the view already shown adds nothing", () => {
    const h = pushView(startHistory(), chat("a"))!;
    expect(pushView(h, chat("a"))).toBeNull();
    expect(pushView(h, { kind: "utility", which: "worktrees" })).not.toBeNull();
  });

  it("after 60 navigations the stack holds the latest 50 and back works 49 times", () => {
    let h: History = startHistory();
    for (let i = 0; i < 60; i += 1) h = pushView(h, chat(`s${i}`))!;
    expect(h.stack).toHaveLength(50);
    expect(currentView(h)).toEqual(chat("s59"));
    let backs = 0;
    while (canGoBack(h)) {
      h = back(h);
      backs += 1;
    }
    expect(backs).toBe(49);
    expect(currentView(h)).toEqual(chat("s10"));
  });

  it("a push after going back drops the forward entries", () => {
    let h = pushView(pushView(startHistory(), chat("a"))!, chat("b"))!;
    h = pushView(back(h), chat("c"))!;
    expect(h.stack.map((v) => (v.kind === "chat" ? v.sessionId : v.kind))).toEqual(["new", "a", "c"]);
  });

  it("closing the terminal removes all terminal entries and lands on the entry before", () => {
    const h: History = {
      stack: [chat("a"), { kind: "terminal", hostId: "gone" }, chat("a"), { kind: "options" }, { kind: "terminal", hostId: "local", cwd: "/p" }],
      index: 4,
    };
    expect(withoutTerminals(h)).toEqual({ stack: [chat("a"), { kind: "options" }], index: 1 });
    expect(withoutTerminals({ stack: [{ kind: "terminal", hostId: "x" }], index: 0 })).toEqual(startHistory());
  });

  it.each<[string, View, View, boolean]>([
    ["presets differ by agent", { kind: "new", preset: { hostId: "a", workspacePath: "/p", vantrel: "x" } }, { kind: "new", preset: { hostId: "a", workspacePath: "/p", vantrel: "y" } }, false],
    ["account views", { kind: "account" }, { kind: "account" }, true],
    ["terminal cwd", { kind: "terminal", hostId: "a" }, { kind: "terminal", hostId: "a", cwd: "/x" }, false],
    ["utility deep link", { kind: "utility", which: "worktrees", deepLink: { hostId: "a", repoPath: "/r" } }, { kind: "utility", which: "worktrees", deepLink: { hostId: "a", repoPath: "/r", branch: "" } }, true],
  ])("%s", (_n, a, b, same) => expect(pushView({ stack: [a], index: 0 }, b) === null).toBe(same));
});

describe("restoring the stored history", () => {
  it.each<[string, unknown, History]>([
    ["missing", undefined, startHistory()],
    ["not the form", { stack: "x", index: 0 }, startHistory()],
    ["gateways becomes the new view", { stack: [{ kind: "gateways" }], index: 0 }, { stack: [{ kind: "new" }], index: 0 }],
    ["a gone machine's terminal still restores", { stack: [chat("a"), { kind: "terminal", hostId: "p2p:gone", cwd: "" }], index: 1 },
      { stack: [chat("a"), { kind: "terminal", hostId: "p2p:gone" }], index: 1 }],
    ["bad entries are dropped and the index moves back", { stack: [chat("a"), { kind: "chat", hostId: "" }, { kind: "weird" }], index: 2 },
      { stack: [chat("a")], index: 0 }],
    ["a worktree path is not restored", { stack: [{ kind: "utility", which: "worktrees", hostId: "", deepLink: { hostId: "a", repoPath: "/r", branch: "b", worktreePath: "/w" } }], index: 0 },
      { stack: [{ kind: "utility", which: "worktrees", deepLink: { hostId: "a", repoPath: "/r", branch: "b" } }], index: 0 }],
    ["a bad preset keeps the plain new view", { stack: [{ kind: "new", preset: { hostId: "a", workspacePath: "" } }], index: 7 },
      { stack: [{ kind: "new" }], index: 0 }],
  ])("%s", (_n, bare, want) => expect(restoreHistory(bare)).toEqual(want));
});

describe("previous and next chat", () => {
  const order = [{ hostId: "a", sessionId: "1" }, { hostId: "a", sessionId: "2" }, { hostId: "b", sessionId: "3" }];
  it.each<[string, { hostId: string; sessionId: string } | null, 1 | -1, string | null]>([
    ["next with none open opens the first", null, 1, "1"],
    ["previous with none open opens the last", null, -1, "3"],
    ["next wraps", { hostId: "b", sessionId: "3" }, 1, "1"],
    ["previous wraps", { hostId: "a", sessionId: "1" }, -1, "3"],
  ])("%s", (_n, open, dir, want) => expect(neighbourChat(order, open, dir)?.sessionId ?? null).toBe(want));
});
