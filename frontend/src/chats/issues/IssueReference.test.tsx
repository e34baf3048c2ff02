import { describe, expect, it } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { IssueReferenceChip, IssueStateIcon } from "./IssueReference";

describe("issue reference chip", () => {
  it("opens a panel with the key and repository, the link, the excerpt and what the agent received", async () => {
    const part = {
      type: "issue_reference", provider: "github", key: "#7", title: "Flaky build", url: "https://github.com/acme/web/issues/7",
      text: "Issue #7: Flaky build\nhttps://github.com/acme/web/issues/7\n\nIt fails <b>sometimes</b>.\n\nComment by ann (2026-01-02):\nme too",
      fetched_at_ms: Date.now(),
    };
    render(<IssueReferenceChip part={part} />);
    fireEvent.click(screen.getByRole("button", { name: "#7 Flaky build: what the agent received" }));
    await screen.findByText("acme/web#7");
    expect(screen.getByRole("button", { name: "Open on GitHub" })).toBeTruthy();
    expect(screen.getByText("It fails <b>sometimes</b>.")).toBeTruthy();
    expect(screen.getByText(/^What the agent received: title, body, 1 comment, 0\.1 KB · fetched \d\d:\d\d$/)).toBeTruthy();
  });

  it("a text that is no web address opens nothing; a text without a body says so", async () => {
    render(<IssueReferenceChip part={{ provider: "linear", key: "ENG-1", title: "T", url: "javascript:alert(1)", text: "Comment by a (2026-01-01):\nx" }} />);
    fireEvent.click(screen.getByRole("button", { name: "ENG-1 T: what the agent received" }));
    await screen.findByText("No description.");
    expect(screen.queryByRole("button", { name: "Open in Linear" })).toBeNull();
  });

  it.each([
    ["github", "open", "gh-open"], ["github", "closed", "gh-closed"], ["linear", "completed", "completed"], ["linear", "canceled", "canceled"],
    ["linear", "started", "started"], ["linear", "triage", "backlog"], ["linear", "unstarted", "none"], ["github", null, "none"],
  ] as const)("%s %s draws %s", (provider, state, want) => {
    const { container } = render(<IssueStateIcon provider={provider} state={state} />);
    expect(container.querySelector("svg")?.dataset.state).toBe(want);
    expect(container.querySelector("title")).toBeNull();
  });
});
