import { describe, expect, it } from "vitest";
import { alternativeTooltip, headerLayout, limitTexts, readLimitWait, type HeaderInputs } from "./header";

const base: HeaderInputs = {
  width: 1200, sidebarHidden: false, sidebarControlWidth: 34, iconButtons: 3, agentName: "Claude", contextPercentKnown: true,
  limit: "none", title: "Fix the login flow", branch: "palv/123-fix-the-login-flow-for-users", tokenText: "123k / 200k",
  issueText: "#123 Open", parentTitle: "Plan the sprint and dispatch chats",
};

describe("header layout", () => {
  it.each([
    { name: "wide keeps everything", width: 1400, kept: { parent: true, branch: true, tokens: true, issue: true } },
    { name: "a little narrower drops the parent first", width: 1000, kept: { parent: false, branch: true, tokens: true, issue: true } },
    { name: "then the branch", width: 760, kept: { parent: false, branch: false, tokens: true, issue: true } },
    { name: "then the tokens", width: 560, kept: { parent: false, branch: false, tokens: false, issue: true } },
    { name: "then the issue; the title stays", width: 300, kept: { parent: false, branch: false, tokens: false, issue: false } },
  ])("$name", ({ width, kept }) => expect(headerLayout({ ...base, width })).toEqual(kept));

  it("a limit with another account takes 504 px", () => {
    expect(headerLayout({ ...base, width: 1400, limit: "with-alternative" }).parent).toBe(false);
    expect(headerLayout({ ...base, width: 1400, limit: "none" }).parent).toBe(true);
  });

  it("absent items are not kept", () => {
    expect(headerLayout({ ...base, branch: null, tokenText: null, issueText: null, parentTitle: null })).toEqual({ parent: false, branch: false, tokens: false, issue: false });
  });
});

describe("usage limit texts", () => {
  const t = (ms: number) => `T${ms}`;
  it.each([
    { name: "no reset, no schedule", w: {}, phrase: "paused", button: "Continue later", expl: "The agent didn't say when its limit resets. Nothing is sent until you do." },
    { name: "reset ahead, not scheduled", w: { resets_at_ms: 200 }, phrase: "resets at T200", button: "Continue then", expl: "The 5-hour limit resets at T200. Nothing is sent until you do." },
    { name: "reset ahead, scheduled", w: { resets_at_ms: 200, resume_at_ms: 230 }, phrase: "continues at T230", button: "Cancel", expl: "The 5-hour limit resets at T200. Palvenor sends “continue” in this chat 30 seconds later." },
    { name: "scheduled without a reset, before the first attempt", w: { resume_at_ms: 500, attempts: 0 }, phrase: "checking again at T500", button: "Cancel", expl: "The agent didn't say when its limit resets. Palvenor sends “continue” at T500 to check." },
    { name: "scheduled without a reset, after the first attempt", w: { resume_at_ms: 500, attempts: 1 }, phrase: "checking again at T500", button: "Cancel", expl: "The agent didn't say when its limit resets. Palvenor sends “continue” at T500 to check, then waits longer each time it's still limited." },
    { name: "scheduled without a reset, later attempt", w: { resume_at_ms: 500, attempts: 3 }, phrase: "checking again at T500", button: "Cancel", expl: "The agent didn't say when its limit resets. Palvenor sends “continue” at T500 to check, then waits longer each time it's still limited." },
    { name: "reset passed", w: { resets_at_ms: 50 }, phrase: "paused", button: "Continue then", expl: "The 5-hour limit resets at T50. Nothing is sent until you do." },
  ])("$name", ({ w, phrase, button, expl }) => {
    const r = limitTexts({ window: "session", attempts: 1, alternatives: [], ...w }, 100, t);
    expect(r).toEqual({ phrase, button, explanation: expl });
  });

  it("continue-on tooltip", () => {
    expect(alternativeTooltip([
      { name: "Work", account: "w", usage: { session_used_pct: 12.4, weekly_used_pct: null } },
      { name: "API", account: "a", usage: null },
      { name: "Home", account: "h" },
    ])).toBe("Work · 5h 12%. Moves this chat to it and sends “continue”. Also free: API, Home.");
    expect(alternativeTooltip([{ name: "API", account: "a", usage: null }])).toBe("API · API billing. Moves this chat to it and sends “continue”.");
  });
});

describe("the limit wait read from a chat's state", () => {
  const t = (ms: number) => `T${ms}`;
  // Names a gateway may send that are no window of the table, times no date can show, and
  // alternatives that are not accounts.
  it.each([
    { name: "an inherited name as window", raw: { window: "constructor", resets_at_ms: 200 }, expl: "The usage limit resets at T200. Nothing is sent until you do." },
    { name: "__proto__ as window", raw: { window: "__proto__", resets_at_ms: 200 }, expl: "The usage limit resets at T200. Nothing is sent until you do." },
    { name: "a reset past the last date", raw: { window: "weekly", resets_at_ms: 1e300 }, expl: "The agent didn't say when its limit resets. Nothing is sent until you do." },
    { name: "a continue past the last date", raw: { window: "weekly", resume_at_ms: -1e20 }, expl: "The agent didn't say when its limit resets. Nothing is sent until you do." },
    { name: "a known window", raw: { window: "monthly", resets_at_ms: 200 }, expl: "The monthly limit resets at T200. Nothing is sent until you do." },
  ])("$name", ({ raw, expl }) => {
    const w = readLimitWait(raw);
    expect(w && limitTexts(w, 100, t).explanation).toBe(expl);
  });

  it.each([
    { name: "not an object", raw: "paused", out: null },
    { name: "no window", raw: { resets_at_ms: 5 }, out: null },
    {
      name: "alternatives without names or accounts are dropped; usage keeps its numbers only",
      raw: { window: "session", attempts: "2", alternatives: [{ name: "Work", account: "w", usage: { session_used_pct: "9", weekly_used_pct: 40 } }, { name: 3, account: "x" }, null, { name: "Y" }] },
      out: { window: "session", resets_at_ms: null, resume_at_ms: null, attempts: 0, alternatives: [{ name: "Work", account: "w", usage: { session_used_pct: null, weekly_used_pct: 40 } }] },
    },
  ])("$name", ({ raw, out }) => expect(readLimitWait(raw)).toEqual(out));
});
