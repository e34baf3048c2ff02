import { describe, expect, it } from "vitest";
import { sessionCalls, type SessionCalls } from "./sessions";

function recording(answer: unknown = {}) {
  const sent: Array<{ host: string; method: string; params: Record<string, unknown> }> = [];
  const calls = sessionCalls(async (host, method, params) => {
    sent.push({ host, method, params });
    return answer;
  });
  return { calls, sent };
}

describe("the chat methods", () => {
  it.each<[string, (c: SessionCalls) => Promise<unknown>, string, Record<string, unknown>]>([
    ["a prompt", (c) => c.prompt("h", "s", [{ type: "text", text: "hi" }]), "session.prompt", { session_id: "s", content: [{ type: "text", text: "hi" }] }],
    ["a steer", (c) => c.steer("h", "s", "go", []), "session.steer", { session_id: "s", text: "go", file_references: [] }],
    ["a switch of account, which continues the turn", (c) => c.switchAccount("h", "s", "a2"), "session.switch_account", { session_id: "s", account: "a2", continue: true }],
    ["a cleared issue", (c) => c.setIssue("h", "s", null), "session.set_issue", { session_id: "s", issue: null }],
    ["a project's own name given back", (c) => c.setProjectLabel("h", "/p", null), "workspace.set_label", { path: "/p", label: null }],
    ["an approval's answer", (c) => c.respondApproval("h", "ap1", { type: "deny" }), "approval.respond", { approval_id: "ap1", decision: { type: "deny" } }],
    ["an attach at status level", (c) => c.attach("h", { subscription_id: "sub", session_id: "s", level: "status", since_seq: 4 }), "session.attach", { subscription_id: "sub", session_id: "s", level: "status", since_seq: 4 }],
    ["a page of older items", (c) => c.items("h", "s", 40, 100), "session.items", { session_id: "s", before: 40, max_items: 100 }],
  ])("%s sends its method and params", async (_n, run, method, params) => {
    const { calls, sent } = recording();
    await run(calls);
    expect(sent).toEqual([{ host: "h", method, params }]);
  });

  it("calls whose answer the page never reads resolve to nothing", async () => {
    const { calls } = recording({ turn_id: "t1" });
    expect(await calls.prompt("h", "s", [])).toBeUndefined();
  });

  it.each<[string, (c: SessionCalls) => Promise<unknown>]>([
    ["a new chat", (c) => c.create("h", { workspace_path: "/p" })],
    ["a fork", (c) => c.fork("h", "s")],
  ])("%s is the chat the gateway answered with, and an answer without one fails", async (_n, run) => {
    expect(await run(recording({ session: { id: "n1", title: "" } }).calls)).toEqual({ id: "n1", title: "" });
    for (const answer of [null, {}, { session: null }, { session: { id: 7 } }]) {
      await expect(run(recording(answer).calls)).rejects.toThrow("The gateway answered without the new chat.");
    }
  });
});
