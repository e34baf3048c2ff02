import { describe, expect, it } from "vitest";
import { fetchTimeText, issueDisplayKey, issueLinkLabel, issueSummary } from "./issues";

const header = "Issue #5: Big\nhttps://github.com/acme/web/issues/5\n";

describe("issue references", () => {
  it.each([
    {
      name: "a 500-character body gives a 300-character excerpt ending in …",
      text: `${header}\n${"word ".repeat(100)}`,
      check: (s: ReturnType<typeof issueSummary>) => {
        expect(s.excerpt.length).toBeLessThanOrEqual(301);
        expect(s.excerpt.endsWith("…")).toBe(true);
        expect(s.received).toBe("title, body, 0.5 KB");
      },
    },
    {
      name: "only comments: no description, no body in the summary",
      text: `${header}\nComment by ann (2026-01-02):\nhi\n\nComment by bo (2026-01-03):\nyo`,
      check: (s: ReturnType<typeof issueSummary>) => {
        expect(s.excerpt).toBe("");
        expect(s.comments).toBe(2);
        expect(s.received).toBe("title, 2 comments, 0.1 KB");
      },
    },
    {
      name: "a cut text",
      text: `${header}\nbody  with\n\n  space\n\n[Cut at 8 KB. The full issue is at the link above.]`,
      check: (s: ReturnType<typeof issueSummary>) => {
        expect([s.excerpt, s.cut]).toEqual(["body with space", true]);
        expect(s.received.endsWith(" KB (cut)")).toBe(true);
      },
    },
  ])("$name", ({ text, check }) => check(issueSummary(text)));

  it.each([
    ["github", "#5", "https://github.com/acme/web/issues/5", "acme/web#5"],
    ["github", "#5", "https://github.com/acme/web/pull/5", "#5"],
    ["github", "#5", "not a url", "#5"],
    ["linear", "ENG-1", "https://linear.app/acme/issue/ENG-1", "ENG-1"],
  ])("%s %s at %s shows as %s", (provider, key, url, want) => expect(issueDisplayKey(provider, key, url)).toBe(want));

  it("link labels and fetch times", () => {
    expect([issueLinkLabel("github"), issueLinkLabel("linear")]).toEqual(["Open on GitHub", "Open in Linear"]);
    const now = new Date(2026, 11, 15, 18, 0).getTime();
    expect(fetchTimeText(new Date(2026, 11, 15, 9, 5).getTime(), now)).toBe("09:05");
    expect(fetchTimeText(new Date(2026, 2, 3, 14, 30).getTime(), now)).toBe("Mar 3, 14:30");
    expect(fetchTimeText(new Date(2025, 2, 3, 14, 30).getTime(), now)).toBe("Mar 3 2025, 14:30");
  });
});
