// A scripted gateway and native side for the new chat and Options screens: chats with one
// project, a model catalog, the worktree choice, session start, and the Slack and Linear
// commands with their error objects (a token or key containing "bad" is refused).
import { Rejection, type FakeBridge } from "../fakeBridge";

export interface ScreensScenario {
  /** Folder of the one existing chat on every machine (default "/home/me/proj"). */
  project?: string;
  /** GitHub issues through gh: two assigned to the user, one closed, one someone else's. */
  issues?: boolean;
  /** Agent of the one existing chat (default "echo"). */
  chatAgent?: string;
  /** Two phones registered with every machine (one through the account); muting "Pad" fails. */
  phones?: boolean;
  /** VS Code and Cursor installed, and the machines' SSH include present until it is removed. */
  editors?: boolean;
  /** Every agent signed in with an API key the gateway holds (cleared by `vantrel.auth_clear`). */
  heldKey?: boolean;
}

export function installScreens(bridge: FakeBridge, s: ScreensScenario): void {
  const project = s.project ?? "/home/me/proj";
  const g = bridge.gateway;
  g.on("*", "session.list", () => ({
    sessions: [
      { id: "s1", title: "Earlier", workspace_path: project, agent_info: { id: s.chatAgent ?? "echo" }, created_at_ms: 1, last_prompt_ms: 5, state: "idle", last_seq: 0 },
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
  g.on("*", "worktree.choice", () => ({ git: true, mode: "folder" }));
  g.on("*", "workspace.list", () => ({ workspaces: [] }));
  g.on("*", "fs.list", (p) => ({ path: String(p.path ?? "/home/me"), parent: "/", dirs: [] }));
  g.on("*", "session.create", (p) => ({
    session: { id: "s-new", title: "", workspace_path: p.workspace_path, agent_info: { id: p.agent_id }, created_at_ms: Date.now(), state: "idle", last_seq: 0 },
  }));
  g.on("*", "session.prompt", () => ({ turn_id: "t1" }));
  const issue = (n: number, title: string, o: Record<string, unknown> = {}) => ({
    provider: "github", key: `#${n}`, number: n, url: `https://github.com/me/proj/issues/${n}`, title, state: "open",
    state_label: null, labels: [], updated_at_ms: Date.now() - n * 3_600_000, assigned_to_me: true, ...o,
  });
  const issues = [
    issue(7, "Fix the flaky login test", { labels: ["bug"] }),
    issue(8, "Old crash", { state: "closed" }),
    issue(9, "Someone else's", { assigned_to_me: false }),
    issue(12, "Dark mode for settings"),
  ];
  g.on("*", "issue.status", () =>
    s.issues ? { cli: "ready", login: "me", repo: "me/proj", detail: null } : { cli: "signed_out", login: null, repo: null, detail: null });
  g.on("*", "issue.list", (p) => ({ issues: issues.filter((i) => !p.mine || i.assigned_to_me) }));
  g.on("*", "issue.get", (p) => {
    const found = issues.find((i) => i.number === p.number);
    if (!found) throw new Rejection({ code: -32000, message: `no issue #${String(p.number)}` });
    return { ...found, body: "The login test fails one run in ten.", comments: [{ author: "ann", created_at_ms: 0, body: "Seen on CI." }], branch_name: null };
  });

  // Accounts of every agent: the own login, and named accounts added with an API key. The add
  // reply echoes what was sent, as a careless gateway might.
  let accounts: Array<{ id: string; kind: string; name: string; method: string }> = [
    { id: "own", kind: "own_login", name: "Your login", method: "" },
    ...(s.heldKey ? [{ id: "held", kind: "held", name: "API key", method: "api_key" }] : []),
  ];
  let defaultAccount = "own";
  const accountList = () => ({ accounts, default_account: defaultAccount, methods: ["api_key"], single_reason: "", logout_command: null });
  g.on("*", "vantrel.accounts_list", accountList);
  g.on("*", "vantrel.accounts_add", (p) => {
    accounts = [...accounts, { id: `acct-${accounts.length}`, kind: "named", name: String(p.name), method: String(p.method) }];
    return { ...accountList(), added: { name: p.name, secret: p.secret } };
  });
  g.on("*", "vantrel.accounts_remove", (p) => {
    accounts = accounts.filter((a) => a.id !== p.account);
    if (defaultAccount === p.account) defaultAccount = "own";
    return accountList();
  });
  g.on("*", "vantrel.auth_clear", () => {
    accounts = accounts.filter((a) => a.kind !== "held");
    return {};
  });
  g.on("*", "vantrel.accounts_set_default", (p) => {
    defaultAccount = String(p.account);
    return accountList();
  });
  g.on("*", "vantrel.usage", (p) =>
    p.account && p.account !== "own"
      ? { usage: null, detail: "API billing", checked_at_ms: Date.now() }
      : { usage: { session_used_pct: 42, session_resets_at_ms: Date.now() + 2 * 3_600_000, weekly_used_pct: 93, weekly_resets_at_ms: null }, detail: "", checked_at_ms: Date.now() });
  // Usage history: Echo on two models over the last days (the by-agent read leaves models out).
  g.on("*", "usage.summary", (p) => {
    const from = new Date(Number(p.from_ms));
    const day = (i: number) => new Date(from.getFullYear(), from.getMonth(), from.getDate() + i).getTime();
    const byModel = Array.isArray(p.group_by) && p.group_by.includes("model");
    const rows = [20, 24, 27, 29].flatMap((i, n) => [
      { day_ms: day(i), agent_id: "echo", model: byModel ? "m1" : null, tokens: 120_000 * (n + 1), cost_usd: 0.4 * (n + 1), cost_is_estimate: true, input_tokens: 90_000 * (n + 1), output_tokens: 30_000 * (n + 1) },
      { day_ms: day(i), agent_id: "echo", model: byModel ? "m2" : null, tokens: 40_000, cost_usd: 0.1, cost_is_estimate: true, input_tokens: 30_000, output_tokens: 10_000 },
    ]);
    return { rows, covered_agents: ["echo"] };
  });
  let limits = { continue_at_reset: false, switch_accounts_on_limit: false };
  g.on("*", "usage.settings", () => limits);
  g.on("*", "usage.set_settings", (p) => (limits = { ...limits, ...p }));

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
  if (s.phones) {
    let devices = [
      { device_id: "a1b2c3d4e5f6", label: "Ann's iPhone", platform: "ios", muted: false, via_account: true },
      { device_id: "f6e5d4c3b2a1", label: "Pad", platform: "android", muted: false, via_account: false },
    ];
    g.on("*", "push.list", () => ({ devices }));
    g.on("*", "push.set_device_muted", (p) => {
      if (p.device_id === "f6e5d4c3b2a1") throw new Rejection({ type: "rpc", code: -32000, message: "the relay is down" });
      devices = devices.map((d) => (d.device_id === p.device_id ? { ...d, muted: Boolean(p.muted) } : d));
      return { devices };
    });
    g.on("*", "push.test", () => ({
      outcomes: [
        { device_id: "a1b2c3d4e5f6", ok: true, gone: false, error: null },
        { device_id: "f6e5d4c3b2a1", ok: false, gone: true, error: null },
      ],
    }));
    g.on("*", "push.unregister", (p) => {
      devices = devices.filter((d) => d.device_id !== p.device_id);
      return { removed: true };
    });
  }
  if (s.editors) {
    let include = true;
    bridge.handle("editor_list", () => [
      { id: "vscode", name: "VS Code", installed: true },
      { id: "cursor", name: "Cursor", installed: true },
      { id: "zed", name: "Zed", installed: false },
    ]);
    bridge.handle("editor_ssh_status", () => ({ supported: true, include_present: include }));
    bridge.handle("editor_ssh_uninstall", () => {
      include = false;
      return null;
    });
  }
  bridge.handle("plugin:notification|is_permission_granted", () => true);
  bridge.handle("plugin:notification|notify", () => null);
  bridge.handle("history_status", () => ({ enabled: true, chats: 3, bytes: 12_345_678 }));
  bridge.handle("history_set_enabled", () => null);
}
