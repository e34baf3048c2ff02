// A scripted gateway and native side for the new chat and Options screens: chats with one
// project, a model catalog, the worktree choice, session start, and the Slack and Linear
// commands with their error objects (a token or key containing "bad" is refused).
import { Rejection, type FakeBridge } from "../fakeBridge";

export interface ScreensScenario {
  /** Folder of the one existing chat on every machine (default "/home/me/proj"). */
  project?: string;
}

export function installScreens(bridge: FakeBridge, s: ScreensScenario): void {
  const project = s.project ?? "/home/me/proj";
  const g = bridge.gateway;
  g.on("*", "session.list", () => ({
    sessions: [
      { id: "s1", title: "Earlier", workspace_path: project, agent_info: { id: "echo" }, created_at_ms: 1, last_prompt_ms: 5, state: "idle", last_seq: 0 },
    ],
  }));
  g.on("*", "vantrel.models", () => ({
    models: [
      { id: "m1", label: "Model one", efforts: ["low", "high"], default_effort: "high" },
      { id: "m2", label: "Model two", efforts: [], default_effort: null },
    ],
    default_model: "m1",
    default_effort: "high",
  }));
  g.on("*", "vantrel.accounts_list", () => ({ accounts: [], default_account: null, methods: [], single_reason: "", logout_command: null }));
  g.on("*", "worktree.choice", () => ({ git: true, mode: "folder" }));
  g.on("*", "workspace.list", () => ({ workspaces: [] }));
  g.on("*", "fs.list", (p) => ({ path: String(p.path ?? "/home/me"), parent: "/", dirs: [] }));
  g.on("*", "session.create", (p) => ({
    session: { id: "s-new", title: "", workspace_path: p.workspace_path, agent_info: { id: p.agent_id }, created_at_ms: Date.now(), state: "idle", last_seq: 0 },
  }));
  g.on("*", "session.prompt", () => ({ turn_id: "t1" }));
  g.on("*", "issue.status", () => ({ cli: "signed_out", login: null, repo: null, detail: null }));

  let slack: { user: unknown; bot: unknown } = { user: null, bot: null };
  let linear: Record<string, unknown> = { connected: false, user_name: null, org_name: null };
  const refuse = (text: string, code: string, message: string) => {
    if (text.includes("bad")) throw new Rejection({ code, message });
  };
  bridge.handle("slack_status", () => slack);
  bridge.handle("slack_connect", (a) => {
    const token = String(a.token);
    refuse(token, "invalid_auth", "Slack refused the token: invalid_auth.");
    const who = { name: token.startsWith("xoxb-") ? "palvenor" : "ann", team_name: "Acme", team_domain: "acme" };
    slack = token.startsWith("xoxb-") ? { ...slack, bot: who } : { ...slack, user: who };
    return slack;
  });
  bridge.handle("slack_disconnect", () => (slack = { user: null, bot: null }));
  bridge.handle("slack_notify", () => null);
  bridge.handle("linear_status", () => linear);
  bridge.handle("linear_connect", (a) => {
    refuse(String(a.key), "unauthorized", "Linear did not accept that key.");
    linear = { connected: true, user_name: "Ann", org_name: "Acme" };
    return linear;
  });
  bridge.handle("linear_disconnect", () => (linear = { connected: false, user_name: null, org_name: null }));
  bridge.handle("history_status", () => ({ enabled: true, chats: 3, bytes: 12_345_678 }));
  bridge.handle("history_set_enabled", () => null);
}
