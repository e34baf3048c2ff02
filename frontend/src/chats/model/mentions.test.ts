import { describe, expect, it } from "vitest";
import {
  DraftHistory, findQuery, insertMention, insertMentionAt, joinDrafts, routeByTarget, shiftMentions,
  validateMentions, type ComposerMention, type MentionReference,
} from "./mentions";

const file = (path: string): MentionReference => ({ type: "file_reference", path, workspace_path: "/w" });
const issue = (title: string): MentionReference => ({
  type: "issue_reference", provider: "github", key: "#12", url: "u", title, text: "", fetched_at_ms: 1,
});
const agent: MentionReference = { type: "agent_target", agent_id: "echo", display_name: "Echo", machine: "m1", machine_name: "Box" };
const chatTarget: MentionReference = { type: "chat_target", handle: "box/s2", session_id: "s2", title: "Other" };

// The token a reference gets when it is picked into an empty draft.
const mentionToken = (reference: MentionReference) => insertMentionAt({ text: "", mentions: [], caret: 0 }, 0, "local", reference).mentions[0]!.token;

describe("tokens", () => {
  it.each([
    { ref: file("src/a.ts"), token: "@src/a.ts" },
    { ref: file("my docs/a b.md"), token: '@"my docs/a b.md"' },
    { ref: file("we@ird"), token: '@"we@ird"' },
    { ref: issue(""), token: "#12" },
    { ref: issue("x".repeat(60)), token: `#12 ${"x".repeat(47)}…` },
    { ref: issue("  Fix   the\tbug "), token: "#12 Fix the bug" },
    { ref: { type: "slack_reference", url: "", channel: "#dev", title: "", text: "", message_count: 1, fetched_at_ms: 0 } as MentionReference, token: "Slack #dev" },
    { ref: chatTarget, token: '@"Other"' },
    { ref: { ...chatTarget, title: " " } as MentionReference, token: '@"Untitled chat"' },
    { ref: agent, token: "@Echo on Box" },
    { ref: { ...agent, machine_name: null } as MentionReference, token: "@Echo" },
  ])("$token", ({ ref, token }) => expect(mentionToken(ref)).toBe(token));

  it("short titles cut at 47 characters and drop trailing spaces", () => {
    expect(mentionToken(issue(`${"a".repeat(46)} bbbbbbbbbb`))).toBe(`#12 ${"a".repeat(46)}…`);
  });
});

describe("query at the caret", () => {
  it.each([
    { text: "see @src/a", caret: 10, want: { trigger: "@", start: 4, end: 10, query: "src/a" } },
    { text: "see @sr more", caret: 7, want: { trigger: "@", start: 4, end: 7, query: "sr" } },
    { text: "see @src more", caret: 6, want: { trigger: "@", start: 4, end: 8, query: "s" } },
    { text: "(@x", caret: 3, want: { trigger: "@", start: 1, end: 3, query: "x" } },
    { text: 'a @"my do', caret: 9, want: { trigger: "@", start: 2, end: 9, query: "my do" } },
    { text: 'a @"my do" x', caret: 6, want: { trigger: "@", start: 2, end: 10, query: "my" } },
    { text: "mail me@host", caret: 12, want: null },
    { text: "fix #12", caret: 7, want: { trigger: "#", start: 4, end: 7, query: "12" } },
    { text: "fix a#12", caret: 8, want: null },
    { text: "@", caret: 1, want: { trigger: "@", start: 0, end: 1, query: "" } },
  ])("$text at $caret", ({ text, caret, want }) => expect(findQuery(text, caret)).toEqual(want));

  it("no query inside an existing mention", () => {
    const d = insertMention({ text: "@sr", mentions: [], caret: 3 }, { start: 0, end: 3 }, "local", file("src/a.ts"));
    expect(findQuery(d.text, 3, d.mentions)).toBeNull();
  });
});

describe("editing", () => {
  const base = () => insertMention({ text: "look @sr now", mentions: [], caret: 8 }, { start: 5, end: 8 }, "local", file("src/a.ts"));

  it("insert replaces the query, adds a space and puts the caret after it", () => {
    const d = base();
    expect(d.text).toBe("look @src/a.ts  now");
    expect(d.mentions).toMatchObject([{ start: 5, end: 14, token: "@src/a.ts" }]);
    expect(d.caret).toBe(15);
  });

  it.each([
    { name: "typing before a mention moves it", edit: (t: string) => `hey ${t}`, want: [{ start: 9, end: 18 }] },
    { name: "typing after it keeps it", edit: (t: string) => `${t}!`, want: [{ start: 5, end: 14 }] },
    { name: "deleting a character inside drops it but keeps the text", edit: (t: string) => t.slice(0, 8) + t.slice(9), want: [] },
    { name: "replacing the whole text drops it", edit: () => "", want: [] },
  ])("$name", ({ edit, want }) => {
    const d = base();
    const after = edit(d.text);
    expect(shiftMentions(d.text, after, d.mentions).map(({ start, end }) => ({ start, end }))).toEqual(want);
  });

  it("inserting from a menu puts a space after a word", () => {
    const d = insertMentionAt({ text: "ask", mentions: [], caret: 3 }, 3, "local", agent);
    expect(d.text).toBe("ask @Echo on Box ");
    expect(d.mentions[0]).toMatchObject({ start: 4, end: 16 });
  });

  it("joining drafts moves the second draft's mentions", () => {
    const second = base();
    const j = joinDrafts({ text: "> quote", mentions: [] }, second);
    expect(j.text.startsWith("> quote\nlook")).toBe(true);
    expect(j.mentions[0]).toMatchObject({ start: 13, end: 22 });
    expect(joinDrafts({ text: "", mentions: [] }, second).text).toBe(second.text);
  });
});

describe("validation of stored mentions", () => {
  const text = 'a @"my file.md" b @src/x.ts #12 Title';
  const m = (start: number, end: number, reference: unknown, extra: Record<string, unknown> = {}) => ({
    start, end, token: text.slice(start, end), hostId: "local", reference, ...extra,
  });
  it.each([
    { name: "a quoted path with a space", mention: m(2, 15, file("my file.md")), kept: true },
    { name: "the unquoted form of a path with a space", mention: { ...m(2, 15, file("my file.md")), token: "@my file.md" }, kept: false },
    { name: "a plain path", mention: m(18, 27, file("src/x.ts")), kept: true },
    { name: "a token that does not stand in the text", mention: { ...m(18, 27, file("src/x.ts")), start: 17, end: 26 }, kept: false },
    { name: "an issue", mention: m(28, 37, issue("Title")), kept: true },
    { name: "an issue of another provider", mention: m(28, 37, { ...issue("Title"), provider: "jira" }), kept: false },
    { name: "a rebuilt token that differs", mention: m(28, 37, issue("Other")), kept: false },
    { name: "fractional positions", mention: { ...m(18, 27, file("src/x.ts")), start: 18.5 }, kept: false },
    { name: "past the end", mention: { ...m(28, 37, issue("Title")), end: 99 }, kept: false },
    { name: "a host id that is not text", mention: m(18, 27, file("src/x.ts"), { hostId: 3 }), kept: false },
  ])("$name", ({ mention, kept }) => expect(validateMentions(text, [mention, null, 5])).toHaveLength(kept ? 1 : 0));
});

describe("routing", () => {
  const mention = (start: number, reference: MentionReference): ComposerMention => {
    const token = mentionToken(reference);
    return { start, end: start + token.length, token, hostId: "local", reference };
  };
  it.each([
    {
      name: "an agent first: a dispatch with the rest as prompt",
      text: "@Echo on Box   fix\tthe   tests", mentions: [mention(0, agent)],
      want: { kind: "dispatch", agent_id: "echo", display_name: "Echo", machine: "m1", machine_name: "Box", prompt: "fix\tthe tests" },
    },
    {
      name: "a chat target: a send",
      text: 'tell @"Other" hello', mentions: [mention(5, chatTarget)],
      want: { kind: "send", to: "box/s2", text: "tell hello", title: "Other" },
    },
    { name: "a file first: no routing", text: "@a.ts @Echo on Box", mentions: [mention(6, agent), mention(0, file("a.ts"))], want: null },
  ])("$name", ({ text, mentions, want }) => expect(routeByTarget([{ type: "text", text }], mentions)).toEqual(want));

  it("removes only the first occurrence of the token", () =>
    expect(routeByTarget([{ type: "text", text: "@Echo on Box x @Echo on Box" }], [mention(0, agent)])).toMatchObject({ prompt: "x @Echo on Box" }));
});

describe("draft history", () => {
  it("keeps at most 100 entries, undoes and redoes within them", () => {
    const h = new DraftHistory();
    for (let i = 1; i <= 100; i += 1) h.push({ text: `t${i}`, mentions: [] });
    expect(h.size).toBe(100);
    expect(h.current.text).toBe("t100");
    let first = h.current;
    while (h.undo()) first = h.current;
    expect(first.text).toBe("t1");
    expect(h.redo()?.text).toBe("t2");
    h.push({ text: "branch", mentions: [] });
    expect(h.redo()).toBeNull();
    expect(h.size).toBe(3);
    h.recordSelection(1, 2);
    expect(h.current).toMatchObject({ selectionStart: 1, selectionEnd: 2 });
    h.reset({ text: "", mentions: [] });
    expect(h.undo()).toBeNull();
  });
});
