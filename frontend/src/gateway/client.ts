// Typed calls of the gateway methods shared by all screens, on top of `gw_request`.
// Screens that own a method call it through `request` and follow the same rules.
import { gwRequest } from "../bridge/commands";
import { recordUsageEvent } from "../telemetry/analytics";
import { isUnknownParam } from "./model/errors";
import { AgentIconCache, type AgentRecord } from "./model/agentIcons";
import { sessionListPass, type ListCursor, type ListPass } from "./model/sessionList";

type Params = Record<string, unknown>;
type Result = Record<string, unknown>;

export interface SessionRecord {
  id: string;
  state?: string;
  last_prompt_ms?: number;
  agent_info?: AgentRecord | null;
  [key: string]: unknown;
}

/** Hosts that rejected `fresh` on `vantrel.models`, and hosts without the `session.list` long poll. */
export const noFreshHosts = new Set<string>();
export const noLongPollHosts = new Set<string>();
export const agentIcons = new AgentIconCache();

export const request = <T = unknown>(host: string, method: string, params?: Params): Promise<T> =>
  gwRequest<T>(host, method, params ?? {});

const whole = <T = Result>(host: string, method: string, params?: Params) => request<T>(host, method, params);
const field =
  <T = unknown>(name: string) =>
  (r: unknown): T =>
    (r as Result | null)?.[name] as T;
const nothing = (): void => {};

export function makeRequestId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === "function") return `app-${c.randomUUID()}`;
  let digits = "";
  for (let i = 0; i < 8; i += 1) digits += Math.floor(Math.random() * 36).toString(36);
  return `app-${Date.now().toString(36)}-${digits}`;
}

export const gw = {
  agentsList: (host: string) =>
    whole<{ agents?: AgentRecord[] }>(host, "agents.list").then((r) => {
      if (Array.isArray(r?.agents)) agentIcons.learn(host, r.agents);
      return r;
    }),

  collabSettings: (host: string) => whole(host, "collab.settings"),
  collabSetSettings: (host: string, settings: unknown) => whole(host, "collab.set_settings", { settings }),
  collabLinks: (host: string) => request(host, "collab.links").then(field<unknown[]>("links")),
  collabAgents: (host: string, localOnly = false) =>
    request(host, "collab.agents", { local_only: localOnly }).then(field<unknown[]>("agents")),
  collabSend: (host: string, given: Params) => whole(host, "collab.send", { report: false, ...given, hops: 0 }),
  collabMessageStatus: (host: string, sessionId: string, messageId: string) =>
    whole(host, "collab.message_status", { session_id: sessionId, message_id: messageId }),
  collabSetReception: (host: string, sessionId: string, paused: boolean) =>
    request(host, "collab.set_reception", { session_id: sessionId, paused }).then(nothing),
  collabChats: (host: string, given: Params) =>
    whole(host, "collab.chats", { include_archived: false, local_only: false, ...given }),
  collabTree: (host: string, sessionId: string) => whole(host, "collab.tree", { session_id: sessionId }),
  collabTranscript: (host: string, sessionId: string, reader?: string | null) =>
    whole(host, "collab.transcript", { session_id: sessionId, reader: reader ?? null }),
  collabWhoami: (host: string, sessionId: string) =>
    request(host, "collab.whoami", { session_id: sessionId }).then(field<string>("handle")),

  fsList: (host: string, given: Params) => whole(host, "fs.list", given),
  fsMkdir: (host: string, given: Params) => whole(host, "fs.mkdir", given),
  fsSearch: (host: string, given: Params) => whole(host, "fs.search", given),

  vantrelStatus: (host: string) => request(host, "vantrel.status").then(field<unknown[]>("vantrels")),
  vantrelModels: (host: string, given: Params, fresh = false) => vantrelModels(host, given, fresh),
  vantrelUsage: (host: string, given: Params) => whole(host, "vantrel.usage", given),
  vantrelInstall: (host: string, given: Params) => whole(host, "vantrel.install", given),
  vantrelUninstall: (host: string, given: Params) => whole(host, "vantrel.uninstall", given),
  vantrelAuthLogin: (host: string, given: Params) => whole(host, "vantrel.auth_login", given),
  vantrelAccountsAdd: (host: string, given: Params) => whole(host, "vantrel.accounts_add", given),
  vantrelInstallStatus: (host: string) => request(host, "vantrel.install_status").then(field<unknown[]>("jobs")),
  vantrelUninstallStatus: (host: string) => request(host, "vantrel.uninstall_status").then(field<unknown[]>("jobs")),
  vantrelAuthLoginStatus: (host: string) => request(host, "vantrel.auth_login_status").then(field<unknown[]>("jobs")),
  vantrelAuthSet: (host: string, given: Params) => request(host, "vantrel.auth_set", given).then(field("status")),
  vantrelAuthClear: (host: string, vantrel: string) =>
    request(host, "vantrel.auth_clear", { vantrel }).then(field("status")),
  vantrelAuthLogout: (host: string, vantrel: string) => whole(host, "vantrel.auth_logout", { vantrel }),
  vantrelAccountsList: (host: string, vantrel: string) => whole(host, "vantrel.accounts_list", { vantrel }),
  vantrelAccountsRemove: (host: string, vantrel: string, account: string) =>
    whole(host, "vantrel.accounts_remove", { vantrel, account }),
  vantrelAccountsSetDefault: (host: string, vantrel: string, account: string) =>
    whole(host, "vantrel.accounts_set_default", { vantrel, account }),

  sessionList: (host: string, given: Params) => whole(host, "session.list", given),
  sessionCreate: async (host: string, given: Params) => {
    const session = await request(host, "session.create", given).then(field<SessionRecord>("session"));
    const agentId = session?.agent_info?.id ?? (given.agent_id as string | undefined);
    recordUsageEvent("chat_started", { agent_id: agentId });
    return session;
  },
  sessionGet: (host: string, given: Params) => request(host, "session.get", given).then(field<SessionRecord>("session")),
  sessionRestart: (host: string, given: Params) =>
    request(host, "session.restart", given).then(field<SessionRecord>("session")),
  sessionFork: (host: string, given: Params) => request(host, "session.fork", given).then(field<SessionRecord>("session")),
  sessionPrompt: (host: string, given: Params) => request(host, "session.prompt", given).then(field<string>("turn_id")),
  sessionAttach: (host: string, given: Params) => sessionAttach(host, given),
  sessionItems: (host: string, given: Params) => whole(host, "session.items", given),
  sessionCheckouts: (host: string, given: Params) =>
    request(host, "session.checkouts", given).then(field<unknown[]>("checkouts")),
  /** Methods whose result the page discards. */
  sessionAct: (host: string, method: SessionActMethod, given: Params) => request(host, method, given).then(nothing),

  capabilitiesGet: (host: string, given: Params) =>
    request(host, "capabilities.get", given).then(field("capabilities")),

  skillsList: (host: string) => whole(host, "skills.list"),
  skillsMcpList: (host: string) => whole(host, "skills.mcp_list"),
  skillsFetch: (host: string, source: unknown) => request(host, "skills.fetch", { source }).then(field("job")),
  skillsFetchStatus: (host: string) => request(host, "skills.fetch_status").then(field<unknown[]>("jobs")),
  skillsInstall: (host: string, jobId: string, paths: string[]) =>
    whole(host, "skills.install", { job_id: jobId, paths }),
  skillsExport: (host: string, name: string) => whole(host, "skills.export", { name }),
  skillsStage: (host: string, name: string, hash: string, files: unknown) =>
    request(host, "skills.stage", { name, hash, files }).then(nothing),
  skillsCommit: (host: string, name: string, hash: string, updatedAt: number, source?: unknown) =>
    request(host, "skills.commit", { name, hash, updated_at: updatedAt, source: source ?? null }).then(
      field<boolean>("applied"),
    ),
  skillsRemove: (host: string, name: string, deletedAt: number) =>
    request(host, "skills.remove", { name, deleted_at: deletedAt }).then(field<boolean>("applied")),
  skillsAdopt: (host: string, name: string, dir: string) => whole(host, "skills.adopt", { name, dir }),
  skillsMcpAdd: (host: string, name: string, server: unknown, agents: unknown, updatedAt: number) =>
    whole(host, "skills.mcp_add", { name, server, agents, updated_at: updatedAt }),
  skillsMcpLink: (host: string, name: string, agent: string, on: boolean) =>
    whole(host, "skills.mcp_link", { name, agent, on }),
  skillsMcpRemove: (host: string, name: string, deletedAt: number) =>
    request(host, "skills.mcp_remove", { name, deleted_at: deletedAt }).then(field<boolean>("applied")),

  usageSummary: (host: string, given: Params) => whole(host, "usage.summary", given),
  usageSetSettings: (host: string, given: Params) => whole(host, "usage.set_settings", given),
  usageSettings: (host: string) => whole(host, "usage.settings"),

  workspaceList: (host: string) => request(host, "workspace.list", {}).then(field<unknown[]>("workspaces")),
  workspaceSetLabel: (host: string, given: Params) =>
    request(host, "workspace.set_label", given).then(field("workspace")),
  workspaceSetHidden: (host: string, given: Params) =>
    request(host, "workspace.set_hidden", given).then(field("workspace")),

  worktreeList: (host: string, given: Params) =>
    request(host, "worktree.list", given).then((r) => field<unknown[] | undefined>("worktrees")(r) ?? []),
  worktreeCreate: (host: string, given: Params) => request(host, "worktree.create", given).then(field("worktree")),
  worktreeRemove: (host: string, given: Params) => request(host, "worktree.remove", given).then(nothing),
  worktreeDiff: (host: string, given: Params) => request(host, "worktree.diff", given).then(field<unknown[]>("files")),
  worktreeChoice: (host: string, given: Params) => whole(host, "worktree.choice", given),
  worktreeMerge: (host: string, given: Params) => request(host, "worktree.merge", given).then(field("outcome")),
  worktreeUnattached: (host: string, given: Params) =>
    request(host, "worktree.unattached", given).then(field<unknown[]>("worktrees")),
  worktreeHidden: (host: string, given: Params) =>
    request(host, "worktree.hidden", given).then(field<unknown[]>("worktrees")),
};

export type SessionActMethod =
  | "session.steer" | "session.set_model" | "session.set_effort" | "session.set_goal" | "session.clear_goal"
  | "session.rewind" | "session.interrupt" | "session.detach" | "session.set_title" | "session.set_hidden"
  | "session.set_limit_continue" | "session.switch_account" | "session.set_pinned" | "session.set_last_seen"
  | "session.delete" | "session.set_approval_mode";

async function vantrelModels(host: string, given: Params, fresh: boolean): Promise<Result> {
  if (fresh && !noFreshHosts.has(host)) {
    try {
      return await whole(host, "vantrel.models", { ...given, fresh: true });
    } catch (err) {
      if (!isUnknownParam(err, "fresh")) throw err;
      noFreshHosts.add(host);
    }
  }
  const plain = { ...given };
  delete plain.fresh;
  return whole(host, "vantrel.models", plain);
}

async function sessionAttach(host: string, given: Params): Promise<string> {
  try {
    return await request(host, "session.attach", given).then(field<string>("subscription_id"));
  } catch (err) {
    if (!("tail_items" in given) || !isUnknownParam(err, "tail_items")) throw err;
    const older = { ...given };
    delete older.tail_items;
    return request(host, "session.attach", older).then(field<string>("subscription_id"));
  }
}

/** One pass of the session-list long poll of a host. */
export function fetchSessionListPass(
  host: string,
  cursor: ListCursor | undefined,
  includeHidden: boolean,
): Promise<ListPass<SessionRecord>> {
  return sessionListPass<SessionRecord>(host, cursor, includeHidden, noLongPollHosts, (params) =>
    request<Result>(host, "session.list", params),
  );
}
