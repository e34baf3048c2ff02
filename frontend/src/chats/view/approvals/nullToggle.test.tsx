// A secret field that may be null: the "Use null" toggle answers a click on its own text, and the
// field's label names the password field, not the toggle.
import { describe, expect, it } from "vitest";
import { fireEvent, render } from "@testing-library/react";
import { parseApprovalRequest, type ApprovalResponse } from "../model/approval";
import { ApprovalCard } from "./ApprovalCard";

function card() {
  const schema = { type: "object", properties: { token: { type: ["string", "null"], format: "password", title: "Token" } } };
  const request = parseApprovalRequest({ id: "a", subject: { type: "interaction", request: { kind: "form", schema } } });
  if (!request) throw new Error("unreadable request");
  const sent: ApprovalResponse[] = [];
  const view = render(<ApprovalCard request={request} resolution={null} capabilities={{}} busy={false} error={null} onRespond={(r) => sent.push(r)} />);
  return { view, sent };
}

describe("the null toggle of a secret field", () => {
  it("a click on its text toggles it, and the field's label names the password field", () => {
    const { view, sent } = card();
    const toggle = view.getByRole("checkbox", { name: "Use null" });
    const secret = view.container.querySelector<HTMLInputElement>("input[type=password]")!;
    fireEvent.change(secret, { target: { value: "s3cret" } });
    fireEvent.click(view.getByText("Use null"));
    expect((toggle as HTMLInputElement).checked).toBe(true);
    expect(secret.disabled).toBe(true);
    expect(view.getByLabelText("Token")).toBe(secret);
    fireEvent.click(view.getByRole("button", { name: "Submit" }));
    const input = sent[0]?.type === "allow" ? sent[0].updated_input : undefined;
    expect(JSON.stringify(input)).toBe('{"answers":{},"fields":{"token":null}}');
  });
});
