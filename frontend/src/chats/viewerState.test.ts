import { describe, expect, it } from "vitest";
import { installFakeBridge } from "../../testkit/fakeBridge";
import { queryKeys } from "../gateway/keys";
import { createQueryClient } from "../gateway/queries";
import type { SessionsData } from "../gateway/sessions";
import { renameChat, renameChatFromField, setPinned } from "./viewerState";
import { setProjectArchived } from "../gateway/sessions";

function setup(fail: string | null = null) {
  const qc = createQueryClient();
  qc.setQueryData<SessionsData>(queryKeys.sessions("local"), {
    hostId: "local",
    sessions: [{ id: "a", title: "Old", pinned_at: 5, workspace_path: "/p" }, { id: "b", title: "B", workspace_path: "/p" }],
  });
  qc.setQueryData(queryKeys.workspaces("local"), [{ path: "/p" }]);
  const fake = installFakeBridge({ hosts: ["local"] });
  const sent: Array<[string, unknown]> = [];
  for (const method of ["session.set_title", "session.set_pinned", "session.set_hidden", "workspace.set_label", "workspace.set_hidden"]) {
    fake.gateway.on("local", method, (params) => {
      sent.push([method, params]);
      if (method === fail) throw { type: "rpc", code: -1, message: "refused" };
      return {};
    });
  }
  const sessions = () => qc.getQueryData<SessionsData>(queryKeys.sessions("local"))?.sessions ?? [];
  return { qc, sent, sessions };
}

describe("viewer state", () => {
  it("a blank name fails before anything is sent; an unchanged one sends nothing", async () => {
    const { qc, sent } = setup();
    await expect(renameChat(qc, "local", "a", "   ")).rejects.toThrow("a chat name can't be blank");
    expect(await renameChatFromField(qc, "local", "a", " Old ", "Old")).toBeNull();
    expect(sent).toEqual([]);
    expect(await renameChatFromField(qc, "local", "a", " New ", "Old")).toBe("New");
    expect(sent).toEqual([["session.set_title", { session_id: "a", title: "New" }]]);
  });

  it("a refused unpin puts the pin back and passes the error on", async () => {
    const { qc, sessions } = setup("session.set_pinned");
    await expect(setPinned(qc, "local", "a", false)).rejects.toThrow("refused");
    expect(sessions()[0]?.pinned_at).toBe(5);
  });

  it("a refused project archive restores the chats and the project entry", async () => {
    const { qc, sent, sessions } = setup("workspace.set_hidden");
    await expect(setProjectArchived(qc, "local", "/p", true)).rejects.toThrow("refused");
    expect(sent).toEqual([["workspace.set_hidden", { path: "/p", hidden: true }]]);
    expect(sessions().map((s) => s.workspace_hidden_at ?? null)).toEqual([null, null]);
    expect(qc.getQueryData(queryKeys.workspaces("local"))).toEqual([{ path: "/p" }]);
  });
});
