import { describe, expect, it } from "vitest";
import { fullIssue, issueList } from "../../gateway/api/issues";
import { issueAge, issueBranch, issueNote, issueText, yourIssues, type FullIssue, type IssueBrief } from "./issues";

const brief = (o: Partial<IssueBrief>): IssueBrief => ({
  provider: "github", key: "#1", number: 1, url: "https://x/1", title: "T", state: "open", state_label: null, labels: [],
  updated_at_ms: 0, assigned_to_me: true, ...o,
});
const full = (o: Partial<FullIssue>): FullIssue => ({ ...brief({}), body: "", comments: null, branch_name: null, ...o });

describe("your issues", () => {
  it("keeps open issues assigned to you, newest first, each once, at most four", () => {
    const gh = [
      brief({ key: "#1", updated_at_ms: 10 }),
      brief({ key: "#2", updated_at_ms: 50, state: "closed" }),
      brief({ key: "#3", updated_at_ms: 40, assigned_to_me: false }),
      brief({ key: "#1", updated_at_ms: 10 }),
      brief({ key: "#4", updated_at_ms: 30 }),
    ];
    const lin = [
      brief({ provider: "linear", key: "ENG-1", number: null, updated_at_ms: 60 }),
      brief({ provider: "linear", key: "ENG-2", number: null, updated_at_ms: 70, state: "canceled" }),
      brief({ provider: "linear", key: "ENG-3", number: null, updated_at_ms: 20, state: "completed" }),
      brief({ provider: "linear", key: "ENG-4", number: null, updated_at_ms: 5 }),
      brief({ provider: "linear", key: "ENG-5", number: null, updated_at_ms: 1 }),
    ];
    expect(yourIssues(gh, lin).map((i) => i.key)).toEqual(["ENG-1", "#4", "#1", "ENG-4"]);
  });

  it.each([
    [30_000, "now"], [5 * 60_000, "5m"], [3 * 3_600_000, "3h"], [13 * 86_400_000, "13d"], [20 * 86_400_000, "2w"],
    [90 * 86_400_000, "3mo"], [800 * 86_400_000, "2y"],
  ])("an issue updated %i ms ago is %s old", (ago, want) => expect(issueAge(1e12 - ago, 1e12)).toBe(want));
});

describe("an issue's branch and text", () => {
  it.each([
    ["Linear's own name wins", full({ branch_name: "ann/eng-7-fix", title: "Fix" }), "ann/eng-7-fix"],
    ["number and slug", full({ number: 12, title: "Crash on émoji — tabs!" }), "palv/12-crash-on-emoji-tabs"],
    ["a long title is cut at a dash past half the limit", full({ number: 3, title: "Make the settings page load much faster today" }), "palv/3-make-the-settings-page-load"],
    ["a Linear key without number", full({ provider: "linear", key: "ENG-9", number: null, title: "X" }), "palv/ENG-9-x"],
    ["a slug without a dash past half the limit is cut at the limit", full({ number: 4, title: `a-${"b".repeat(40)}` }), `palv/4-a-${"b".repeat(30)}`],
  ])("%s", (_n, issue, want) => expect(issueBranch(issue)).toBe(want));

  it("carries the heading, body and comments, and cuts at 8 KB with a notice", () => {
    const i = full({ key: "#5", title: "Big", body: "  body  ", comments: [{ author: "ann", created_at_ms: Date.UTC(2026, 0, 2), body: " hi " }] });
    expect(issueText(i)).toBe("Issue #5: Big\nhttps://x/1\n\nbody\n\nComment by ann (2026-01-02):\nhi");
    const long = issueText(full({ body: "x".repeat(20_000) }));
    expect(long.endsWith("\n\n[Cut at 8 KB. The full issue is at the link above.]")).toBe(true);
    expect(long.split("\n\n")[1]).toHaveLength(8192);
  });

  it.each([
    ["title only", full({ title: "T" }), "The agent gets the issue’s title (0.0 KB)."],
    ["body and one comment", full({ body: "b", comments: [{ author: "a", created_at_ms: 0, body: "c" }] }), "The agent gets the issue’s title, body and 1 comment ("],
    ["a blank body and two comments", full({ body: "  ", comments: [{ author: "a", created_at_ms: 0, body: "" }, { author: "b", created_at_ms: 0, body: "" }] }), "title and 2 comments ("],
  ])("the note names %s", (_n, i, part) => {
    const note = issueNote(i);
    expect(note.startsWith("The chat will be titled T and linked to #1. ")).toBe(true);
    expect(note).toContain(part);
  });
});

describe("issue answers read at the edge", () => {
  it("reads a bare list or one under issues, dropping entries that are not issues", () => {
    const one = { provider: "github", key: "#1", number: 1, url: "u", title: "t", state: "open", labels: ["bug", 3], assigned_to_me: true, secret: "x" };
    expect(issueList([one, { provider: "jira", key: "J-1" }, null])).toEqual([{ ...brief({ url: "u", title: "t", updated_at_ms: null }), labels: ["bug"] }]);
    expect(issueList({ issues: [one] })).toHaveLength(1);
    expect(issueList("nope")).toEqual([]);
  });
  it("a full issue keeps its comments and branch name", () => {
    const i = fullIssue({ provider: "linear", key: "ENG-1", title: "t", body: "b", comments: [{ author: "a", body: "c", created_at_ms: 1 }, 7], branch_name: "x" });
    expect(i.comments).toEqual([{ author: "a", body: "c", created_at_ms: 1 }]);
    expect(i.branch_name).toBe("x");
    expect(() => fullIssue({ title: "no provider" })).toThrow();
  });
});
