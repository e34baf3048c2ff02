import { describe, expect, it } from "vitest";
import { act } from "@testing-library/react";
import { mountComposer as mount } from "../../../../testkit/composer";
import type { FullIssue } from "../../../integrations/model/issues";
import { draftOf } from "./drafts";

const issue: FullIssue = {
  provider: "github", key: "#7", number: 7, url: "https://github.com/acme/web/issues/7", title: "Flaky build", state: "open", state_label: null,
  labels: [], updated_at_ms: null, assigned_to_me: true, body: "It fails on Tuesdays.", comments: [], branch_name: null,
};

describe("the composer's outside handle", () => {
  it("appends a text after a blank, and attaches an issue as a token at the end", () => {
    const { handle, box } = mount("local\u0000s1");
    act(() => handle.current?.insertText("look at"));
    expect(box.value).toBe("look at");
    act(() => handle.current?.insertText("this"));
    expect(box.value).toBe("look at this");
    act(() => handle.current?.attachIssue(issue));
    expect(box.value).toBe("look at this #7 Flaky build ");
    const mentions = draftOf("local\u0000s1").mentions;
    expect(mentions.map((m) => [m.start, m.token, m.reference.type])).toEqual([[13, "#7 Flaky build", "issue_reference"]]);
    expect(mentions[0]?.reference).toMatchObject({ key: "#7", url: issue.url, text: expect.stringContaining("It fails on Tuesdays.") });
  });

  it("sets a destination: the chip shows, the box takes the focus with the caret at the end", () => {
    const { handle, box, view } = mount("local\u0000s2");
    act(() => handle.current?.insertText("hello"));
    box.blur();
    act(() => handle.current?.setDestination({ handle: "m/s2", title: "Helper", agent_id: "echo", machine_name: "", reply_to: "m1", request: null }));
    expect(document.activeElement).toBe(box);
    expect([box.selectionStart, box.selectionEnd]).toEqual([5, 5]);
    expect(view.container.querySelector("[data-composer-destination]")?.textContent).toContain("Reply to");
    expect(box.placeholder).toBe("Message Helper…");
  });
});
