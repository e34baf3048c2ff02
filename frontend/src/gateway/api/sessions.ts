// The chat methods (`session.*`, `capabilities.get`, `approval.respond`) with their params.
// Calls whose answer the page never reads resolve to nothing; the others give the answer to the
// caller's reader, except a new chat's record, which is read here for every caller alike.
import { fieldReply, request, sessionReply, type GatewayCall } from "../client";
import { isUnknownParam } from "../model/errors";
import { replyText } from "../model/replies";
import { queryKeys } from "../keys";
import type { ViewerStateMethod } from "../model/viewerState";
import { sessionRows } from "./screens";

type Params = Record<string, unknown>;

/** A chat the gateway made (`session.create`, `session.fork`); an answer without one fails. */
export type CreatedSession = Record<string, unknown> & { id: string };

function createdSession(r: unknown): CreatedSession {
  const session = typeof r === "object" && r !== null && "session" in r ? r.session : undefined;
  if (typeof session !== "object" || session === null || !("id" in session) || typeof session.id !== "string") {
    throw new Error("The gateway answered without the new chat.");
  }
  return session as CreatedSession;
}


export function sessionCalls(call: GatewayCall) {
  const act = (host: string, method: string, params: Params): Promise<void> => call(host, method, params).then(() => {});
  const inChat = (method: string) => (host: string, session: string) => act(host, method, { session_id: session });
  return {
    /** The chats of a machine as the new chat screen reads them (its projects, the latest agents). */
    rows: async (host: string) => sessionRows(await call(host, "session.list", {})),
    create: (host: string, params: Params) => call(host, "session.create", params).then(createdSession),
    fork: (host: string, session: string) => call(host, "session.fork", { session_id: session }).then(createdSession),
    /** The chat's record, for the caller's reader. */
    get: (host: string, session: string) => call(host, "session.get", { session_id: session }),
    capabilities: (host: string, session: string) => call(host, "capabilities.get", { session_id: session }),
    items: (host: string, session: string, before: number, maxItems: number) =>
      call(host, "session.items", { session_id: session, before, max_items: maxItems }),
    checkouts: (host: string, session: string) => call(host, "session.checkouts", { session_id: session }),
    attach: (host: string, params: { subscription_id: string; session_id: string; level: string; since_seq: number }) =>
      act(host, "session.attach", params),
    detach: (host: string, subscription: string) => act(host, "session.detach", { subscription_id: subscription }),
    prompt: (host: string, session: string, content: unknown[]) => act(host, "session.prompt", { session_id: session, content }),
    steer: (host: string, session: string, text: string, fileReferences: unknown[]) =>
      act(host, "session.steer", { session_id: session, text, file_references: fileReferences }),
    interrupt: inChat("session.interrupt"),
    delete: inChat("session.delete"),
    setGoal: (host: string, session: string, objective: string) => act(host, "session.set_goal", { session_id: session, objective }),
    clearGoal: inChat("session.clear_goal"),
    rewind: (host: string, session: string, to: unknown) => act(host, "session.rewind", { session_id: session, to }),
    setLimitContinue: (host: string, session: string, enabled: boolean) =>
      act(host, "session.set_limit_continue", { session_id: session, enabled }),
    setModel: (host: string, session: string, model: string) => act(host, "session.set_model", { session_id: session, model }),
    setEffort: (host: string, session: string, effort: string) => act(host, "session.set_effort", { session_id: session, effort }),
    setApprovalMode: (host: string, session: string, mode: string) =>
      act(host, "session.set_approval_mode", { session_id: session, mode }),
    setIssue: (host: string, session: string, issue: unknown) => act(host, "session.set_issue", { session_id: session, issue }),
    switchAccount: (host: string, session: string, account: string) =>
      act(host, "session.switch_account", { session_id: session, account, continue: true }),
    setReviewed: (host: string, session: string, seq: number) => act(host, "session.set_reviewed", { session_id: session, seq }),
    setTitle: (host: string, session: string, title: string) => act(host, "session.set_title", { session_id: session, title }),
    setPinned: (host: string, session: string, pinned: boolean) => act(host, "session.set_pinned", { session_id: session, pinned }),
    setHidden: (host: string, session: string, hidden: boolean) => act(host, "session.set_hidden", { session_id: session, hidden }),
    setLastSeen: (host: string, session: string, seq: number) => act(host, "session.set_last_seen", { session_id: session, seq }),
    /** A project's own name; null gives it back its folder's. */
    setProjectLabel: (host: string, path: string, label: string | null) => act(host, "workspace.set_label", { path, label }),
    setProjectHidden: (host: string, path: string, hidden: boolean) => act(host, "workspace.set_hidden", { path, hidden }),
    /** A viewer-state change planned elsewhere (the move of older versions' state onto the machines). */
    viewerState: (host: string, method: ViewerStateMethod, params: Params) => act(host, method, params),
    respondApproval: (host: string, approval: string, decision: unknown) =>
      act(host, "approval.respond", { approval_id: approval, decision }),
    pendingApprovals: (host: string) => call(host, "approval.pending", {}),
    presence: (host: string, session: string, foreground: boolean) =>
      act(host, "push.presence", { session_id: session, foreground }),
  };
}

export type SessionCalls = ReturnType<typeof sessionCalls>;

export const sessionApi = sessionCalls(request);

/** The subscription to a chat's events; a machine that does not know `tail_items` is asked
 * again without it. */
export async function attachSession(host: string, given: Params): Promise<string> {
  try {
    return await fieldReply(host, "session.attach", given, "subscription_id", replyText);
  } catch (err) {
    if (!("tail_items" in given) || !isUnknownParam(err, "tail_items")) throw err;
    const older = { ...given };
    delete older.tail_items;
    return fieldReply(host, "session.attach", older, "subscription_id", replyText);
  }
}

/** The chat's record after its agent is started again. */
export const restartSession = (host: string, given: { session_id: string }) => sessionReply(host, "session.restart", given);


export const sessionQueries = {
  /** The approvals a machine's chats wait for: asked again when a chat's state moves, never stale by time. */
  pendingApprovals: (host: string) => ({
    queryKey: queryKeys.pendingApprovals(host),
    queryFn: () => sessionApi.pendingApprovals(host),
    retry: false as const,
    staleTime: Infinity,
  }),
};
