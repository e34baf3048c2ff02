// Typed calls of the gateway methods shared by all screens, on top of `gw_request`.
// Each answer is read where it enters: its outer shape here, its fields by the screen's own reader.
import { gwRequest } from "../bridge/commands";
import type { z } from "zod";
import { randomUuid } from "./model/ids";
import { readField, readReply, replyList, replyObject, sessionRecord } from "./model/replies";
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

/** Hosts without the `session.list` long poll. */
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
export const wholeReply = (host: string, method: string, params?: Params): Promise<Result> =>
  request(host, method, params).then((r) => readReply(method, replyObject, r));
/** A call whose answer is read for one member. */
export const fieldReply = <T extends z.ZodTypeAny>(host: string, method: string, params: Params, name: string, schema: T): Promise<z.output<T>> =>
  request(host, method, params).then((r) => readField(method, r, name, schema));
export const listReply = (host: string, method: string, params: Params, name: string) => fieldReply(host, method, params, name, replyList);
export const sessionReply = (host: string, method: string, params: Params) => fieldReply(host, method, params, "session", sessionRecord);

export function makeRequestId(): string {
  return `app-${randomUuid()}`;
}

/** One pass of the session-list long poll of a host. */
export function fetchSessionListPass(
  host: string,
  cursor: ListCursor | undefined,
  includeHidden: boolean,
): Promise<ListPass> {
  return sessionListPass(host, cursor, includeHidden, noLongPollHosts, (params) => wholeReply(host, "session.list", params));
}
