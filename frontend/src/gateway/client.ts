// Typed calls of the gateway methods shared by all screens, on top of `gw_request`.
// Each answer is read where it enters: its outer shape here, its fields by the screen's own reader.
import { gwRequest } from "../bridge/commands";
import type { z } from "zod";
import { isUnknownParam } from "./model/errors";
import { randomUuid } from "./model/ids";
import { agentsReply, readField, readReply, replyAny, replyFlag, replyList, replyObject, replyText, sessionRecord } from "./model/replies";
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
  collabChats: (host: string, given: { session_id: string; query: string | null; limit: number }) =>
    request(host, "collab.chats", { include_archived: false, local_only: false, ...given }),
  collabTree: (host: string, sessionId: string) => request(host, "collab.tree", { session_id: sessionId }),

  fsList: (host: string, given: { path?: string }) => whole(host, "fs.list", given),
  fsMkdir: (host: string, given: { parent: string; name: string }) => whole(host, "fs.mkdir", given),

  vantrelStatus: (host: string) => list(host, "vantrel.status", {}, "vantrels"),
  vantrelModels: (host: string, given: { vantrel: string; workspace_path?: string }, fresh = false) => vantrelModels(host, given, fresh),
  vantrelUsage: (host: string, given: { vantrel: string; account?: string }) => whole(host, "vantrel.usage", given),
  vantrelInstall: (host: string, given: { vantrel: string }) => whole(host, "vantrel.install", given),
  vantrelUninstall: (host: string, given: { vantrel: string }) => whole(host, "vantrel.uninstall", given),
  vantrelAuthLogin: (host: string, given: { vantrel: string }) => whole(host, "vantrel.auth_login", given),
  vantrelAccountsAdd: (host: string, given: { vantrel: string; name: string; method: string; secret: string | null }) => whole(host, "vantrel.accounts_add", given),
  vantrelInstallStatus: (host: string) => list(host, "vantrel.install_status", {}, "jobs"),
  vantrelUninstallStatus: (host: string) => list(host, "vantrel.uninstall_status", {}, "jobs"),
  vantrelAuthLoginStatus: (host: string) => list(host, "vantrel.auth_login_status", {}, "jobs"),
  vantrelAuthSet: (host: string, given: { vantrel: string; method: string; secret: string }) => field(host, "vantrel.auth_set", given, "status", replyAny),
  vantrelAuthClear: (host: string, vantrel: string) =>
    field(host, "vantrel.auth_clear", { vantrel }, "status", replyAny),
  vantrelAuthLogout: (host: string, vantrel: string) => request(host, "vantrel.auth_logout", { vantrel }),
  vantrelAccountsList: (host: string, vantrel: string) => whole(host, "vantrel.accounts_list", { vantrel }),
  vantrelAccountsRemove: (host: string, vantrel: string, account: string) =>
    whole(host, "vantrel.accounts_remove", { vantrel, account }),
  vantrelAccountsSetDefault: (host: string, vantrel: string, account: string) =>
    whole(host, "vantrel.accounts_set_default", { vantrel, account }),

  sessionGet: (host: string, given: Params) => session(host, "session.get", given),
  sessionRestart: (host: string, given: { session_id: string }) =>
    session(host, "session.restart", given),
  sessionFork: (host: string, given: Params) => session(host, "session.fork", given),
  sessionPrompt: (host: string, given: Params) => field(host, "session.prompt", given, "turn_id", replyText),
  sessionAttach: (host: string, given: Params) => sessionAttach(host, given),
  sessionCheckouts: (host: string, given: { session_id: string }) =>
    list(host, "session.checkouts", given, "checkouts"),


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

  usageSummary: (host: string, given: { from_ms: number; to_ms: number; group_by: string[]; utc_offset_min: number }) => request(host, "usage.summary", given),
  usageSetSettings: (host: string, given: { continue_at_reset?: boolean; switch_accounts_on_limit?: boolean }) => whole(host, "usage.set_settings", given),
  usageSettings: (host: string) => whole(host, "usage.settings"),

  workspaceList: (host: string) => list(host, "workspace.list", {}, "workspaces"),

  worktreeList: (host: string, given: { workspace_path: string }) =>
    list(host, "worktree.list", given, "worktrees"),
  worktreeCreate: (host: string, given: { workspace_path: string; branch: string; base_ref?: string }) => field(host, "worktree.create", given, "worktree", replyAny),
  worktreeRemove: (host: string, given: { workspace_path: string; path: string; force: boolean }) => request(host, "worktree.remove", given).then(nothing),
  worktreeDiff: (host: string, given: { worktree_path: string | null; base_ref: string | null }) => list(host, "worktree.diff", given, "files"),
  worktreeMerge: (host: string, given: { workspace_path: string; branch: string | null; base_ref: string | null }) => field(host, "worktree.merge", given, "outcome", replyAny),
  worktreeUnattached: (host: string, given: { workspace_path: string }) =>
    list(host, "worktree.unattached", given, "worktrees"),
  worktreeHidden: (host: string, given: { workspace_path: string }) =>
    list(host, "worktree.hidden", given, "worktrees"),
};

async function vantrelModels(host: string, given: Params & { vantrel: string }, fresh: boolean): Promise<Result> {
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
