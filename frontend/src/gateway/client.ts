// Typed calls of the gateway methods shared by all screens, on top of `gw_request`.
// Each answer is read where it enters: its outer shape here, its fields by the screen's own reader.
import { gwRequest } from "../bridge/commands";
import type { z } from "zod";
import { isUnknownParam } from "./model/errors";
import { randomUuid } from "./model/ids";
import { agentsReply, readField, readReply, replyAny, replyFlag, replyList, replyObject, replyOptText, replyText, sessionRecord } from "./model/replies";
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

/** How the area modules reach a gateway: the bridge in the page, a stand-in in a test. */
export type GatewayCall = (host: string, method: string, params: Params) => Promise<unknown>;

/** A gateway call whose answer is read by the caller (through a reader of its own). Only the
 * gateway's own modules call it; the rest of the page calls their typed functions. */
export const request = (host: string, method: string, params?: Params): Promise<unknown> =>
  gwRequest(host, method, params ?? {});

/** A call whose answer is a result object. Methods whose answer has no fixed shape (a list or
 * an object) go through `request` and the caller's reader. */
const whole = (host: string, method: string, params?: Params): Promise<Result> =>
  request(host, method, params).then((r) => readReply(method, replyObject, r));
/** A call whose answer is read for one member. */
const field = <T extends z.ZodTypeAny>(host: string, method: string, params: Params, name: string, schema: T): Promise<z.output<T>> =>
  request(host, method, params).then((r) => readField(method, r, name, schema));
const list = (host: string, method: string, params: Params, name: string) => field(host, method, params, name, replyList);
const session = (host: string, method: string, params: Params) => field(host, method, params, "session", sessionRecord);
const nothing = (): void => {};

export function makeRequestId(): string {
  return `app-${randomUuid()}`;
}

export const gw = {
  agentsList: (host: string) =>
    request(host, "agents.list").then((r) => {
      const read = readReply("agents.list", agentsReply, r);
      agentIcons.learn(host, read.agents);
      return read;
    }),

  collabSettings: (host: string) => whole(host, "collab.settings"),
  collabSetSettings: (host: string, settings: unknown) => whole(host, "collab.set_settings", { settings }),
  collabLinks: (host: string) => list(host, "collab.links", {}, "links"),
  collabAgents: (host: string, localOnly = false) =>
    list(host, "collab.agents", { local_only: localOnly }, "agents"),
  collabSend: (host: string, given: Params) => whole(host, "collab.send", { report: false, ...given, hops: 0 }),
  collabMessageStatus: (host: string, sessionId: string, messageId: string) =>
    whole(host, "collab.message_status", { session_id: sessionId, message_id: messageId }),
  collabSetReception: (host: string, sessionId: string, paused: boolean) =>
    request(host, "collab.set_reception", { session_id: sessionId, paused }).then(nothing),
  collabChats: (host: string, given: Params) =>
    request(host, "collab.chats", { include_archived: false, local_only: false, ...given }),
  collabTree: (host: string, sessionId: string) => request(host, "collab.tree", { session_id: sessionId }),
  collabTranscript: (host: string, sessionId: string, reader?: string | null) =>
    request(host, "collab.transcript", { session_id: sessionId, reader: reader ?? null }),
  collabWhoami: (host: string, sessionId: string) =>
    field(host, "collab.whoami", { session_id: sessionId }, "handle", replyOptText),

  fsList: (host: string, given: Params) => whole(host, "fs.list", given),
  fsMkdir: (host: string, given: Params) => whole(host, "fs.mkdir", given),
  fsSearch: (host: string, given: Params) => request(host, "fs.search", given),

  vantrelStatus: (host: string) => list(host, "vantrel.status", {}, "vantrels"),
  vantrelModels: (host: string, given: Params, fresh = false) => vantrelModels(host, given, fresh),
  vantrelUsage: (host: string, given: Params) => whole(host, "vantrel.usage", given),
  vantrelInstall: (host: string, given: Params) => whole(host, "vantrel.install", given),
  vantrelUninstall: (host: string, given: Params) => whole(host, "vantrel.uninstall", given),
  vantrelAuthLogin: (host: string, given: Params) => whole(host, "vantrel.auth_login", given),
  vantrelAccountsAdd: (host: string, given: Params) => whole(host, "vantrel.accounts_add", given),
  vantrelInstallStatus: (host: string) => list(host, "vantrel.install_status", {}, "jobs"),
  vantrelUninstallStatus: (host: string) => list(host, "vantrel.uninstall_status", {}, "jobs"),
  vantrelAuthLoginStatus: (host: string) => list(host, "vantrel.auth_login_status", {}, "jobs"),
  vantrelAuthSet: (host: string, given: Params) => field(host, "vantrel.auth_set", given, "status", replyAny),
  vantrelAuthClear: (host: string, vantrel: string) =>
    field(host, "vantrel.auth_clear", { vantrel }, "status", replyAny),
  vantrelAuthLogout: (host: string, vantrel: string) => request(host, "vantrel.auth_logout", { vantrel }),
  vantrelAccountsList: (host: string, vantrel: string) => whole(host, "vantrel.accounts_list", { vantrel }),
  vantrelAccountsRemove: (host: string, vantrel: string, account: string) =>
    whole(host, "vantrel.accounts_remove", { vantrel, account }),
  vantrelAccountsSetDefault: (host: string, vantrel: string, account: string) =>
    whole(host, "vantrel.accounts_set_default", { vantrel, account }),

  sessionList: (host: string, given: Params) => whole(host, "session.list", given),
  sessionGet: (host: string, given: Params) => session(host, "session.get", given),
  sessionRestart: (host: string, given: Params) =>
    session(host, "session.restart", given),
  sessionFork: (host: string, given: Params) => session(host, "session.fork", given),
  sessionPrompt: (host: string, given: Params) => field(host, "session.prompt", given, "turn_id", replyText),
  sessionAttach: (host: string, given: Params) => sessionAttach(host, given),
  sessionItems: (host: string, given: Params) => whole(host, "session.items", given),
  sessionCheckouts: (host: string, given: Params) =>
    list(host, "session.checkouts", given, "checkouts"),
  /** Methods whose result the page discards. */
  sessionAct: (host: string, method: SessionActMethod, given: Params) => request(host, method, given).then(nothing),

  capabilitiesGet: (host: string, given: Params) =>
    field(host, "capabilities.get", given, "capabilities", replyAny),

  skillsList: (host: string) => whole(host, "skills.list"),
  skillsMcpList: (host: string) => whole(host, "skills.mcp_list"),
  skillsFetch: (host: string, source: unknown) => field(host, "skills.fetch", { source }, "job", replyAny),
  skillsFetchStatus: (host: string) => list(host, "skills.fetch_status", {}, "jobs"),
  skillsInstall: (host: string, jobId: string, paths: string[]) =>
    whole(host, "skills.install", { job_id: jobId, paths }),
  skillsExport: (host: string, name: string) => whole(host, "skills.export", { name }),
  skillsStage: (host: string, name: string, hash: string, files: unknown) =>
    request(host, "skills.stage", { name, hash, files }).then(nothing),
  skillsCommit: (host: string, name: string, hash: string, updatedAt: number, source?: unknown) =>
    field(host, "skills.commit", { name, hash, updated_at: updatedAt, source: source ?? null }, "applied", replyFlag),
  skillsRemove: (host: string, name: string, deletedAt: number) =>
    field(host, "skills.remove", { name, deleted_at: deletedAt }, "applied", replyFlag),
  skillsAdopt: (host: string, name: string, dir: string) => whole(host, "skills.adopt", { name, dir }),
  skillsMcpAdd: (host: string, name: string, server: unknown, agents: unknown, updatedAt: number) =>
    request(host, "skills.mcp_add", { name, server, agents, updated_at: updatedAt }),
  skillsMcpLink: (host: string, name: string, agent: string, on: boolean) =>
    request(host, "skills.mcp_link", { name, agent, on }),
  skillsMcpRemove: (host: string, name: string, deletedAt: number) =>
    field(host, "skills.mcp_remove", { name, deleted_at: deletedAt }, "applied", replyFlag),

  usageSummary: (host: string, given: Params) => request(host, "usage.summary", given),
  usageSetSettings: (host: string, given: Params) => whole(host, "usage.set_settings", given),
  usageSettings: (host: string) => whole(host, "usage.settings"),

  workspaceList: (host: string) => list(host, "workspace.list", {}, "workspaces"),
  workspaceSetLabel: (host: string, given: Params) =>
    field(host, "workspace.set_label", given, "workspace", replyAny),
  workspaceSetHidden: (host: string, given: Params) =>
    field(host, "workspace.set_hidden", given, "workspace", replyAny),

  worktreeList: (host: string, given: Params) =>
    list(host, "worktree.list", given, "worktrees"),
  worktreeCreate: (host: string, given: Params) => field(host, "worktree.create", given, "worktree", replyAny),
  worktreeRemove: (host: string, given: Params) => request(host, "worktree.remove", given).then(nothing),
  worktreeDiff: (host: string, given: Params) => list(host, "worktree.diff", given, "files"),
  worktreeChoice: (host: string, given: Params) => whole(host, "worktree.choice", given),
  worktreeMerge: (host: string, given: Params) => field(host, "worktree.merge", given, "outcome", replyAny),
  worktreeUnattached: (host: string, given: Params) =>
    list(host, "worktree.unattached", given, "worktrees"),
  worktreeHidden: (host: string, given: Params) =>
    list(host, "worktree.hidden", given, "worktrees"),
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
    return await field(host, "session.attach", given, "subscription_id", replyText);
  } catch (err) {
    if (!("tail_items" in given) || !isUnknownParam(err, "tail_items")) throw err;
    const older = { ...given };
    delete older.tail_items;
    return field(host, "session.attach", older, "subscription_id", replyText);
  }
}

/** One pass of the session-list long poll of a host. */
export function fetchSessionListPass(
  host: string,
  cursor: ListCursor | undefined,
  includeHidden: boolean,
): Promise<ListPass> {
  return sessionListPass(host, cursor, includeHidden, noLongPollHosts, (params) =>
    request(host, "session.list", params).then((r) => readReply("session.list", replyObject, r)),
  );
}
