// Requests whose types, kinds, question ids and field names are the names objects inherit
// ("constructor", "__proto__", "toString"): the card draws and answers them like any other.
import { describe, expect, it } from "vitest";
import { fireEvent, render } from "@testing-library/react";
import { parseApprovalRequest, type ApprovalResponse } from "../model/approval";
import { ApprovalCard } from "./ApprovalCard";

const inherited = ["constructor", "__proto__", "toString"];

function card(raw: unknown) {
  const request = parseApprovalRequest(raw);
  if (!request) throw new Error("unreadable request");
  const sent: ApprovalResponse[] = [];
  const view = render(<ApprovalCard request={request} resolution={null} capabilities={{}} busy={false} error={null} onRespond={(r) => sent.push(r)} />);
  return { view, sent };
}

describe("approval requests named like inherited properties", () => {
  it.each(inherited)("a subject of type %s is a decision for a newer app", (type) => {
    const { view } = card({ id: "a", subject: { type } });
    expect(view.container.querySelector(".cx-appr-kind")?.textContent).toBe("Needs a decision");
    expect(view.container.textContent).toContain(`This item needs a newer app to display (kind: ${type}).`);
  });

  it.each(inherited)("an interaction of kind %s draws with the plain texts", (kind) => {
    const { view } = card({ id: "a", subject: { type: "interaction", request: { kind, title: "T" } } });
    expect(view.container.querySelector(".cx-appr-kind")?.textContent).toBe("Needs a decision");
    expect(view.getByRole("button", { name: "Submit" })).toBeTruthy();
  });

  it("questions with those ids keep their own answers", () => {
    const questions = inherited.map((id) => ({ id, prompt: `Q ${id}`, required: true, options: [{ id: `${id}-yes`, label: `Yes ${id}` }], allow_custom: true }));
    const { view, sent } = card({ id: "a", subject: { type: "interaction", request: { kind: "questions", questions } } });
    // Unanswered, the first one is named; nothing is sent.
    fireEvent.click(view.getByRole("button", { name: "Submit answers" }));
    expect(view.getByRole("alert").textContent).toBe("Q constructor requires an answer.");
    fireEvent.click(view.getByRole("radio", { name: "Yes constructor" }));
    fireEvent.click(view.getByRole("radio", { name: "Yes __proto__" }));
    fireEvent.change(view.getAllByRole("textbox", { name: "Other answer" })[2]!, { target: { value: "mine" } });
    fireEvent.click(view.getByRole("button", { name: "Submit answers" }));
    expect(sent).toHaveLength(1);
    const input = sent[0]!.type === "allow" ? sent[0]!.updated_input : undefined;
    expect(JSON.stringify(input)).toBe(
      '{"answers":{"constructor":{"selected":["constructor-yes"]},"__proto__":{"selected":["__proto__-yes"]},"toString":{"selected":[],"text":"mine"}},"fields":null}',
    );
  });

  it("form fields with those names are all sent", () => {
    const properties = Object.fromEntries(inherited.map((n) => [n, { type: "string", title: `F ${n}` }]));
    const { view, sent } = card({ id: "a", subject: { type: "interaction", request: { kind: "form", schema: { type: "object", properties, required: inherited } } } });
    inherited.forEach((n, i) => fireEvent.change(view.getAllByRole("textbox")[i]!, { target: { value: `v ${n}` } }));
    fireEvent.click(view.getByRole("button", { name: "Submit" }));
    const input = sent[0]?.type === "allow" ? sent[0].updated_input : undefined;
    expect(JSON.stringify(input)).toBe('{"answers":{},"fields":{"constructor":"v constructor","__proto__":"v __proto__","toString":"v toString"}}');
  });
});
