import { describe, expect, it } from "vitest";
import { collabCalls } from "../gateway/api/collab";
import { MessageActions } from "./messageActions";
import type { Json } from "./model/json";
import type { AgentMessageEntry, Receipt } from "./model/timeline";

function setup(answer: (method: string, params: Json) => unknown = () => ({})) {
  const sent: Array<{ method: string; params: Json }> = [];
  const toasts: string[] = [];
  const errors: string[] = [];
  let ids = 0;
  const actions = new MessageActions("local", "s1", {
    collab: collabCalls(async (_host, method, given) => {
      const params = given as Json;
      sent.push({ method, params });
      return answer(method, params);
    }),
    toast: (t) => toasts.push(t),
    errorToast: (t) => {
      errors.push(t);
    },
    requestId: () => `app-${++ids}`,
    errorText: (e) => (e instanceof Error ? e.message : String(e)),
  });
  return { actions, sent, toasts, errors };
}

const out = (o: Partial<AgentMessageEntry> = {}): AgentMessageEntry => ({
  kind: "agent_message", key: "msg-1", from: { handle: "m/s1" }, to: { handle: "m/s2", title: "Helper" }, text: "ship it",
  direction: "out", report: false, human: true, messageId: "m7", replyTo: "m3", ...o,
});
const failedWith = (request_id?: string): Receipt => ({ message_id: "m7", state: "failed", ...(request_id ? { request_id } : {}) });

describe("the actions on a chat's messages", () => {
  it.each<[string, (a: MessageActions, e: AgentMessageEntry) => Promise<boolean>, string]>([
    ["a retry reuses the receipt's request id", (a, e) => a.retry(e, failedWith("app-first")), "app-first"],
    ["a retry without one takes a new id", (a, e) => a.retry(e, failedWith()), "app-1"],
    ["a copy always takes a new id", (a, e) => a.sendCopy(e), "app-1"],
  ])("%s", async (_name, act, id) => {
    const { actions, sent } = setup();
    expect(await act(actions, out())).toBe(true);
    expect(sent).toEqual([
      { method: "collab.send", params: { session_id: "s1", to: "m/s2", text: "ship it", reply_to: "m3", request_id: id, report: false, hops: 0 } },
    ]);
  });

  it("two copies are two messages; two retries of one receipt are one", async () => {
    const { actions, sent } = setup();
    await actions.sendCopy(out());
    await actions.sendCopy(out());
    await actions.retry(out(), failedWith("app-x"));
    await actions.retry(out(), failedWith("app-x"));
    expect(sent.map((s) => s.params.request_id)).toEqual(["app-1", "app-2", "app-x", "app-x"]);
  });

  it("a failed send says so and reports not sent", async () => {
    const { actions, errors } = setup(() => {
      throw new Error("peer busy");
    });
    expect(await actions.sendCopy(out())).toBe(false);
    expect(errors).toEqual(["Couldn’t send: peer busy"]);
  });

  it("an incoming message or one without a recipient handle is not sent again", async () => {
    const { actions, sent } = setup();
    expect(await actions.sendCopy(out({ direction: "in" }))).toBe(false);
    expect(await actions.retry(out({ to: { title: "x" } }), undefined)).toBe(false);
    expect(sent).toEqual([]);
  });

  it.each<[string, unknown, { toasts: string[]; errors: string[]; found: boolean }]>([
    ["arrived since: Delivered", { message_id: "m7", state: "delivered" }, { toasts: ["Delivered"], errors: [], found: true }],
    ["still waiting: its label", { message_id: "m7", state: "queued", waiting: "turn" }, { toasts: ["Waiting for this turn to finish"], errors: [], found: true }],
    ["another message's receipt is no answer", { message_id: "m8", state: "delivered" }, {
      toasts: [], errors: ["Couldn’t check: the gateway's answer is not this message's delivery receipt"], found: false,
    }],
    ["an empty answer is no answer", null, {
      toasts: [], errors: ["Couldn’t check: the gateway's answer is not this message's delivery receipt"], found: false,
    }],
  ])("a check: %s", async (_name, answer, want) => {
    const { actions, sent, toasts, errors } = setup(() => answer);
    const r = await actions.check(out());
    expect(sent).toEqual([{ method: "collab.message_status", params: { session_id: "s1", message_id: "m7" } }]);
    expect({ toasts, errors, found: r !== null }).toEqual(want);
  });

  it("a check that fails says why and finds nothing; without a message id nothing is asked", async () => {
    const { actions, errors, sent } = setup(() => {
      throw new Error("gateway gone");
    });
    expect(await actions.check(out())).toBeNull();
    expect(errors).toEqual(["Couldn’t check: gateway gone"]);
    sent.length = 0;
    expect(await actions.check(out({ messageId: undefined } as Partial<AgentMessageEntry>))).toBeNull();
    expect(sent).toEqual([]);
  });
});
