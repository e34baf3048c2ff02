import { describe, expect, it } from "vitest";
import type { IssueBrief } from "../../../integrations/model/issues";
import { exactLookups, githubFix, issueHeader, issueListTexts, issuePickerPlace, issueRowNote, mergeIssues } from "./issuePicker";

const issue = (key: string, o: Partial<IssueBrief> = {}): IssueBrief => ({
  provider: key.startsWith("#") ? "github" : "linear", key, number: key.startsWith("#") ? Number(key.slice(1)) : null, url: "",
  title: key, state: "open", state_label: null, labels: [], updated_at_ms: 0, assigned_to_me: false, ...o,
});

describe("the # picker", () => {
  it.each([
    { q: "12", want: { number: 12, linearKey: null } },
    { q: "#7", want: { number: 7, linearKey: null } },
    { q: "eng-42", want: { number: null, linearKey: "ENG-42" } },
    { q: "A1-3", want: { number: null, linearKey: "A1-3" } },
    { q: "login", want: { number: null, linearKey: null } },
    { q: "#", want: { number: null, linearKey: null } },
  ])("exact lookups of $q", ({ q, want }) => expect(exactLookups(q)).toEqual(want));

  it("puts exact matches first, then open before closed, yours first, newest first; each issue once", () => {
    const merged = mergeIssues(
      [issue("#12")],
      [
        [issue("#1", { state: "closed", assigned_to_me: true, updated_at_ms: 9 }), issue("#2", { updated_at_ms: 5 }), issue("#3", { assigned_to_me: true, updated_at_ms: 1 }), issue("#12")],
        [issue("ENG-1", { updated_at_ms: 7 }), issue("ENG-2", { state: "Canceled", updated_at_ms: 8 }), issue("#2", { provider: "linear" })],
      ],
    );
    expect(merged.map((i) => `${i.provider}:${i.key}`)).toEqual([
      "github:#12", "github:#3", "linear:ENG-1", "github:#2", "linear:#2", "github:#1", "linear:ENG-2",
    ]);
  });

  it("notes the state and age of a row", () => {
    const now = 30 * 86_400_000;
    expect(issueRowNote(issue("#1", { labels: ["bug", "ui"], updated_at_ms: now - 3 * 3_600_000 }), now)).toBe("bug, ui, 3h");
    expect(issueRowNote(issue("#1", { state: "closed", updated_at_ms: now - 20 * 86_400_000 }), now)).toBe("closed, 2w");
    expect(issueRowNote(issue("ENG-1", { state_label: "In Progress", updated_at_ms: null }), now)).toBe("In Progress");
  });

  it.each([
    { o: { repo: "me/proj", githubReady: true, linear: true, machine: "Desk" }, want: { title: "me/proj and Linear", where: "gh on Desk" } },
    { o: { repo: "me/proj", githubReady: false, linear: false, machine: "Desk" }, want: { title: "me/proj", where: "on Desk" } },
    { o: { repo: null, githubReady: false, linear: true, machine: "Desk" }, want: { title: "Linear", where: "" } },
    { o: { repo: null, githubReady: false, linear: false, machine: "Desk" }, want: { title: "Issues", where: "" } },
  ])("header $want.title", ({ o, want }) => expect(issueHeader(o)).toEqual(want));

  it("tells what GitHub needs, with its fix", () => {
    expect(githubFix({ cli: "missing", repo: "me/p", detail: null }, "Desk")).toEqual({ text: "GitHub issues need gh on Desk.", action: "terminal" });
    expect(githubFix({ cli: "signed_out", repo: "me/p", detail: "gh: not logged in" }, "Desk")).toEqual({ text: "gh isn’t signed in on Desk.", action: "sign-in" });
    expect(githubFix({ cli: "missing", repo: "me/p", detail: "Too old. Update it." }, "Desk")).toEqual({ text: "Too old. Update it.", action: null });
    expect(githubFix({ cli: "ready", repo: "me/p", detail: null }, "Desk")).toBeNull();
  });

  it("titles the list by the query", () => {
    expect(issueListTexts("")).toEqual({ title: "Assigned to you", empty: "No open issues assigned to you" });
    expect(issueListTexts("dark")).toEqual({ title: "Matching “dark”", empty: "No issue matches dark" });
  });

  it.each([
    { box: { top: 600, bottom: 700 }, h: 800, want: { below: false, maxHeight: 360 } },
    { box: { top: 100, bottom: 200 }, h: 800, want: { below: true, maxHeight: 360 } },
    { box: { top: 100, bottom: 250 }, h: 500, want: { below: true, maxHeight: 238 } },
    { box: { top: 60, bottom: 400 }, h: 480, want: { below: true, maxHeight: 160 } },
    { box: { top: 300, bottom: 400 }, h: 700, want: { below: false, maxHeight: 288 } },
  ])("opens below a box at $box.top–$box.bottom of $h px only with more room there: $want", ({ box, h, want }) => {
    expect(issuePickerPlace(box, h)).toEqual(want);
  });
});
