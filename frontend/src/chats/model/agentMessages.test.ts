import { describe, expect, it } from "vitest";
import {
  checkedReceipt, checkedText, deliveryActions, isRecentMessage, peerLabel, peerSession, receiptView, replyLabel, replyTarget, resendParams,
  retryRequestId, shownReceipt, type DeliveryActionsInput, type ReceiptView,
} from "./agentMessages";
import type { CachedAgent } from "./collabLookup";
import type { AgentMessageEntry, Participant, Receipt } from "./timeline";

const receipt = (state: string, o: Record<string, unknown> = {}): Receipt => ({ message_id: "m1", state, ...o });
const agents: CachedAgent[][] = [[{ id: "coder", display_name: "Coder" }, { id: "blank", display_name: "" }]];
const me: Participant = { handle: "box/s1", title: "Planner", agent_id: "coder", machine_name: "Box" };
const message = (o: Partial<AgentMessageEntry> = {}): AgentMessageEntry => ({
  kind: "agent_message", key: "msg-1", from: { handle: "far/s9", title: "Helper", agent_id: "coder", machine_name: "Far" }, to: me,
  text: "hello", direction: "in", report: false, ...o,
});

describe("what a delivery receipt shows", () => {
  it.each<[string, Receipt | undefined, ReceiptView | null]>([
    ["no receipt", undefined, null],
    ["delivered", receipt("delivered"), null],
    ["failed, with the reason trimmed", receipt("failed", { reason: "  peer gone \n" }), { kind: "failed", label: "Not delivered", reason: "peer gone" }],
    ["failed with a blank reason", receipt("failed", { reason: "   " }), { kind: "failed", label: "Not delivered", reason: null }],
    ["failed with a reason that is no text", receipt("failed", { reason: 42 }), { kind: "failed", label: "Not delivered", reason: null }],
    ["uncertain", receipt("uncertain", { reason: "timed out" }), { kind: "uncertain", label: "Delivery unconfirmed", reason: "timed out" }],
    ["queued behind a turn", receipt("queued", { waiting: "turn", reason: "x" }), { kind: "pending", label: "Waiting for this turn to finish", reason: null }],
    ["submitting while reception is paused", receipt("submitting", { waiting: "paused" }), { kind: "paused", label: "Reception paused", reason: null }],
    ["waiting for an approval", receipt("queued", { waiting: "approval" }), { kind: "pending", label: "Waiting for an approval", reason: null }],
    ["waiting to be picked up", receipt("queued", { waiting: "pull" }), { kind: "pending", label: "Waiting to be picked up", reason: null }],
    ["waiting for its machine", receipt("submitting", { waiting: "offline" }), { kind: "pending", label: "Waiting for its machine", reason: null }],
    ["submitting, waiting on something else", receipt("submitting", { waiting: "weather" }), { kind: "pending", label: "Sending…", reason: null }],
    ["queued, waiting on nothing named", receipt("queued"), { kind: "pending", label: "Queued", reason: null }],
    ["queued, waiting on an inherited name", receipt("queued", { waiting: "toString" }), { kind: "pending", label: "Queued", reason: null }],
    ["a state this page does not know", receipt("read"), null],
  ])("%s", (_name, r, want) => expect(receiptView(r)).toEqual(want));

  it("a huge reason is cut", () => {
    const v = receiptView(receipt("failed", { reason: "x".repeat(100_000) }));
    expect(v?.reason?.length).toBe(2001);
    expect(v?.reason?.endsWith("…")).toBe(true);
  });

  it.each<[string, Receipt, string]>([
    ["a receipt that shows something gives its label", receipt("queued", { waiting: "turn" }), "Waiting for this turn to finish"],
    ["a delivered one says so", receipt("delivered"), "Delivered"],
  ])("check toast: %s", (_name, r, want) => expect(checkedText(r)).toBe(want));

  it.each<[string, unknown, Receipt | null]>([
    ["the receipt of the message asked about", { message_id: "m1", state: "delivered" }, { message_id: "m1", state: "delivered" }],
    ["another message's receipt", { message_id: "m2", state: "delivered" }, null],
    ["an answer without a state", { message_id: "m1" }, null],
    ["nothing", null, null],
    ["a list", [{ message_id: "m1", state: "delivered" }], null],
  ])("a check's answer: %s", (_name, answer, want) => expect(checkedReceipt(answer, "m1")).toEqual(want));

  it("a checked receipt shows until the message's own receipt changes", () => {
    const own = receipt("uncertain");
    const found = receipt("delivered");
    expect(shownReceipt(own, null)).toBe(own);
    expect(shownReceipt(own, { base: own, receipt: found })).toBe(found);
    const newer = receipt("failed");
    expect(shownReceipt(newer, { base: own, receipt: found })).toBe(newer);
    expect(shownReceipt(undefined, { base: undefined, receipt: found })).toBe(found);
  });
});

describe("the label of the chat at the other end", () => {
  it.each<[string, Participant, Participant, { text: string; tooltip: string }]>([
    ["name and title on the same machine", { agent_id: "coder", title: "Fix the build", machine_name: "Box" }, me,
      { text: "Coder · Fix the build", tooltip: "Coder — Fix the build" }],
    ["another machine is named", { agent_id: "coder", title: "Fix the build", machine_name: "Far" }, me,
      { text: "Coder · Fix the build · Far", tooltip: "Coder — Fix the build on Far" }],
    ["a title that is the name, in another case, is said once", { agent_id: "coder", title: "coder", machine_name: "Box" }, me,
      { text: "coder", tooltip: "Coder — coder" }],
    ["without a title, the name", { agent_id: "coder" }, me, { text: "Coder", tooltip: "Coder" }],
    ["an agent the lists do not know, or with a blank name", { agent_id: "blank", title: "Docs" }, me, { text: "Agent · Docs", tooltip: "Agent — Docs" }],
    ["no agent id", { title: "Docs", machine_name: "  " }, me, { text: "Agent · Docs", tooltip: "Agent — Docs" }],
    ["a machine when this end names none", { agent_id: "coder", machine_name: "Far" }, {}, { text: "Coder · Far", tooltip: "Coder on Far" }],
    ["a megabyte title and machine are cut", { agent_id: "coder", title: "t".repeat(1 << 20), machine_name: "m".repeat(1 << 20) }, me,
      { text: `Coder · ${"t".repeat(1000)}… · ${"m".repeat(1000)}…`, tooltip: `Coder — ${"t".repeat(1000)}… on ${"m".repeat(1000)}…` }],
  ])("%s", (_name, peer, other, want) => expect(peerLabel(peer, other, agents)).toEqual(want));

  it.each<[string, Participant, string | undefined]>([
    ["a handle with a machine", { handle: "box/s2" }, "s2"],
    ["a bare chat id", { handle: "s3" }, "s3"],
    ["the part after the first slash", { handle: "box/a/b" }, "a/b"],
    ["no handle, a session id", { session_id: "s4" }, "s4"],
    ["nothing", { title: "x" }, undefined],
    ["a handle ending in a slash", { handle: "box/" }, undefined],
  ])("its chat id: %s", (_name, p, want) => expect(peerSession(p)).toBe(want));
});

describe("the delivery line's buttons", () => {
  const failed = receiptView(receipt("failed"));
  const uncertain = receiptView(receipt("uncertain"));
  const pending = receiptView(receipt("queued"));
  const base: DeliveryActionsInput = {
    direction: "out", receipt: uncertain, human: true, hasMessageId: true, recipientKnown: true, canAct: true, canResend: true,
  };
  it.each<[string, Partial<DeliveryActionsInput>, string[]]>([
    ["uncertain, sent by a person, everything known", {}, ["check", "open", "again"]],
    ["uncertain without a message id: no check", { hasMessageId: false }, ["open", "again"]],
    ["uncertain, the recipient's chat not listed", { recipientKnown: false }, ["check", "again"]],
    ["uncertain, sent by the agent: no copy", { human: false }, ["check", "open"]],
    ["uncertain, no handle to send to", { canResend: false }, ["check", "open"]],
    ["failed, sent by a person", { receipt: failed }, ["retry"]],
    ["failed, sent by the agent", { receipt: failed, human: false }, []],
    ["failed, no handle to send to", { receipt: failed, canResend: false }, []],
    ["pending", { receipt: pending }, []],
    ["nothing shown", { receipt: null }, []],
    ["incoming", { direction: "in", receipt: failed }, []],
    ["the chat offers no actions", { canAct: false }, []],
  ])("%s", (_name, o, want) => expect(deliveryActions({ ...base, ...o })).toEqual(want));
});

describe("replies and resends", () => {
  it("a reply goes to the sender, threaded to the message", () => {
    expect(replyTarget(message({ messageId: "m7" }))).toEqual({ handle: "far/s9", title: "Helper", agent_id: "coder", machine_name: "Far", reply_to: "m7" });
    expect(replyTarget(message())?.reply_to).toBeNull();
    expect(replyTarget(message({ direction: "out" }))).toBeNull();
    expect(replyTarget(message({ from: { title: "No handle" } }))).toBeNull();
    expect(replyLabel(message())).toBe("Reply to Helper");
    expect(replyLabel(message({ from: { handle: "s9", title: " " } }))).toBe("Reply to this chat");
  });

  it.each<[string, Receipt | undefined, string]>([
    ["the receipt's request id is reused", receipt("failed", { request_id: "app-old" }), "app-old"],
    ["a blank request id is not", receipt("failed", { request_id: "" }), "app-new"],
    ["a request id that is no text is not", receipt("failed", { request_id: 7 }), "app-new"],
    ["without a receipt, a new one", undefined, "app-new"],
  ])("retry: %s", (_name, r, want) => expect(retryRequestId(r, () => "app-new")).toBe(want));

  it("a resend goes to the same chat and thread, not as a report", () => {
    const out = message({ direction: "out", from: me, to: { handle: " far/s9 " }, replyTo: "m3" });
    expect(resendParams("s1", out, "app-1")).toEqual({
      session_id: "s1", to: "far/s9", text: "hello", reply_to: "m3", request_id: "app-1", report: false, hops: 0,
    });
    expect(resendParams("s1", { ...out, replyTo: undefined } as AgentMessageEntry, "app-1")?.reply_to).toBeNull();
    expect(resendParams("s1", message(), "app-1")).toBeNull();
    expect(resendParams("s1", message({ direction: "out", to: {} }), "app-1")).toBeNull();
  });

  it.each<[string, number | undefined, boolean]>([
    ["just now", 10_000, true],
    ["2.9 s ago", 7_100, true],
    ["3 s ago", 7_000, false],
    ["a little ahead of this clock", 11_000, true],
    ["no time", undefined, false],
    ["not a number", Number.NaN, false],
  ])("a message from %s animates in: %s", (_name, at, want) => expect(isRecentMessage(at, 10_000)).toBe(want));
});
