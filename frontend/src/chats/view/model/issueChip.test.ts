import { describe, expect, it } from "vitest";
import { headerIssue, issueLayoutText, prText } from "./issueChip";

describe("the header's issue chip", () => {
  it("reads the chat's issue record", () => {
    expect(headerIssue({ provider: "github", key: "#4", title: "Login", url: "u", pr: { number: 9, state: "merged", url: "p" } })).toEqual({
      provider: "github", key: "#4", title: "Login", url: "u", pr: { number: 9, state: "merged", url: "p" },
    });
    expect(headerIssue({ provider: "linear", key: "ENG-1", pr: { number: "9" } })).toEqual({ provider: "linear", key: "ENG-1", title: "", url: "", pr: null });
    expect(headerIssue({ title: "no key" })).toBeNull();
    expect(headerIssue(null)).toBeNull();
  });

  it.each([
    { state: "open", want: { text: "→ PR #9", hover: "Pull request #9 — open on the forge" } },
    { state: "merged", want: { text: "→ PR #9 merged", hover: "Pull request #9, merged — open on the forge" } },
  ])("pull request $state", ({ state, want }) => expect(prText({ number: 9, state })).toEqual(want));

  it("counts key, state label, pull request and its state for the layout", () => {
    const issue = { provider: "github" as const, key: "#4", title: "", url: "", pr: { number: 9, state: "closed", url: "" } };
    expect(issueLayoutText(issue, { state: "open", label: "Open" })).toBe("#4 Open → PR #9 closed");
    expect(issueLayoutText({ ...issue, pr: null }, null)).toBe("#4");
  });
});
