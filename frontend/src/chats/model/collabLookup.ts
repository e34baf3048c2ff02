// Finding the chats and agents a collaboration call or a dispatch names among everything the
// page has cached: chats by id across every machine's list, a chat's children, agents by id
// across every machine's agent list; and the texts built from what was found.
import { type ChatRow } from "./fleet";
import { hostLabel } from "../../machines/model";
import { isObj, nonEmpty, type Json } from "./json";

export interface CachedAgent {
  id: string;
  display_name?: string | undefined;
  icon_light?: string | null | undefined;
  icon_dark?: string | null | undefined;
}

/** The chat part of a handle ("machine/chat" or a bare chat id). */
export function handleChat(handle: string): string {
  const i = handle.indexOf("/");
  return i < 0 ? handle : handle.slice(i + 1);
}

/** The machine part of a handle, or undefined for a bare chat id. */
export function handleMachine(handle: string): string | undefined {
  const i = handle.indexOf("/");
  return i <= 0 ? undefined : handle.slice(0, i);
}

const indexes = new WeakMap<readonly ChatRow[], Map<string, ChatRow>>();

/** The chat with this id: the first row that has it (rows come in the machines' order). */
export function findChat(rows: readonly ChatRow[], sessionId: string): ChatRow | undefined {
  let index = indexes.get(rows);
  if (!index) {
    index = new Map();
    for (const r of rows) if (!index.has(r.sessionId)) index.set(r.sessionId, r);
    indexes.set(rows, index);
  }
  return index.get(sessionId);
}

/**
 * The chats whose parent is this chat (the rows hold no chat the gateway archived; one the user
 * archived stays a child): on any machine (an agent may
 * dispatch to a linked one), each whose `parent` record names this chat's id and leads to this
 * chat's machine the way its parent chip does (a chat of the same id on another machine has
 * children of its own).
 */
export function childrenOf(rows: readonly ChatRow[], chat: { hostId: string; sessionId: string }, machines: readonly KnownMachine[]): ChatRow[] {
  return rows.filter((r) => {
    if (!isObj(r.parent) || r.parent.session_id !== chat.sessionId) return false;
    if (r.hostId === chat.hostId && r.sessionId === chat.sessionId) return false;
    const parent = parentTarget(dispatcherOf(r.parent), rows, r.hostId, machines);
    return "hostId" in parent && parent.hostId === chat.hostId;
  });
}

/** The agent with this id in the first agent list that has it. */
export function findAgent(lists: ReadonlyArray<readonly CachedAgent[]>, agentId: string): CachedAgent | undefined {
  for (const list of lists) {
    const a = list.find((x) => x.id === agentId);
    if (a) return a;
  }
  return undefined;
}

/** The agent's display name: the chat's own agent record's, else the agent lists'. */
function displayName(chat: ChatRow | undefined, id: string | undefined, lists: ReadonlyArray<readonly CachedAgent[]>): string | undefined {
  return nonEmpty(chat?.agent_info?.display_name) ?? (id === undefined ? undefined : nonEmpty(findAgent(lists, id)?.display_name));
}

/** An agent's shown name: the chat's agent name, the agent list's, the agent id, else "Agent". */
export function agentLabel(chat: ChatRow | undefined, agentId: string | undefined, lists: ReadonlyArray<readonly CachedAgent[]>): string {
  const id = nonEmpty(chat?.agent_info?.id) ?? agentId;
  return displayName(chat, id, lists) ?? id ?? "Agent";
}

/** The agent of a chat this one talks with, by its display name, else "Agent" (never its id). */
export function peerAgentName(chat: ChatRow | undefined, agentId: string, lists: ReadonlyArray<readonly CachedAgent[]>): string {
  return displayName(chat, nonEmpty(chat?.agent_info?.id) ?? nonEmpty(agentId), lists) ?? "Agent";
}

/** The icons of a chat's agent: the chat's own agent record first, then the agent list's. */
export function agentIcons(
  chat: ChatRow | undefined, agentId: string | undefined, lists: ReadonlyArray<readonly CachedAgent[]>,
): { light: string | null; dark: string | null } {
  const info = chat?.agent_info;
  const id = nonEmpty(info?.id) ?? agentId;
  const listed = id === undefined ? undefined : findAgent(lists, id);
  return {
    light: nonEmpty(info?.icon_light) ?? nonEmpty(listed?.icon_light) ?? null,
    dark: nonEmpty(info?.icon_dark) ?? nonEmpty(listed?.icon_dark) ?? null,
  };
}

/** The agent label and title of the chat a call targets, when the page knows that chat. */
export function knownTarget(
  rows: readonly ChatRow[], lists: ReadonlyArray<readonly CachedAgent[]>, target: string,
): { agentLabel: string; title: string } | undefined {
  const chat = findChat(rows, handleChat(target));
  if (!chat) return undefined;
  return { agentLabel: agentLabel(chat, undefined, lists), title: chat.title };
}

/** What the page knows of the chat that dispatched another: from its chat record or a dispatch. */
export interface Dispatcher {
  sessionId: string;
  title?: string | undefined;
  agentId?: string | undefined;
  /** The id of the machine it runs on, when the record names it. */
  machine?: string | undefined;
  machineName?: string | undefined;
}

/** The dispatcher named by a chat's `parent` record. */
export function dispatcherOf(parent: Json): Dispatcher {
  return {
    sessionId: typeof parent.session_id === "string" ? parent.session_id : "",
    title: nonEmpty(parent.title),
    agentId: nonEmpty(parent.agent_id),
    machine: nonEmpty(parent.machine),
    machineName: nonEmpty(parent.machine_name),
  };
}

/** A machine of the page's registry: its host id, its endpoint id when known, its shown name. */
export interface KnownMachine {
  hostId: string;
  machineId: string | null;
  name: string;
}

/** The machines of the registry's host entries: a relay machine's id is its host id after "p2p:". */
export function knownMachines(hosts: readonly { id: string; label: string }[], localEndpointId: string | null): KnownMachine[] {
  return hosts.map((h) => ({
    hostId: h.id,
    machineId: h.id.startsWith("p2p:") ? h.id.slice(4) : h.id === "local" ? localEndpointId : null,
    name: hostLabel(h.id, h.label),
  }));
}

/** Where the parent chat of a chat opens, or why it cannot be opened from here. */
export type ParentTarget = { hostId: string; sessionId: string } | { refused: string };

const sameName = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase();

/**
 * The machine the dispatcher's chat lives on: the machine whose list holds it (when several
 * do: the machine of the record's id, then those of its name, then this chat's own); else the
 * registry's machine of that id; else the machine of that name (this chat's own first; two of
 * one name open neither); else, when the record names no machine by name, this chat's own.
 * The ids the page knows are endpoint ids, which a gateway's own name for its machine need not
 * equal, so an id that matches none rules no machine out. A chat started outside the app, or
 * one on a machine the app does not reach, does not open.
 */
export function parentTarget(d: Dispatcher, rows: readonly ChatRow[], hostId: string, machines: readonly KnownMachine[]): ParentTarget {
  if (d.sessionId.startsWith("ext-")) return { refused: "Started by an assistant outside Palvenor" };
  const refused = { refused: "a machine this app isn't paired with" };
  const all = machines.some((m) => m.hostId === hostId) ? machines : [...machines, { hostId, machineId: null, name: hostId }];
  const machineId = d.machine?.trim().toLowerCase();
  const byId = machineId === undefined ? undefined : all.find((m) => m.machineId !== null && m.machineId.toLowerCase() === machineId);
  const name = nonEmpty(d.machineName?.trim());
  const named = name === undefined ? [] : all.filter((m) => sameName(m.name, name));
  const own = named.find((m) => m.hostId === hostId);
  const chat = heldOn(rows, d.sessionId, [byId?.hostId, own?.hostId, ...named.map((m) => m.hostId), hostId]);
  if (chat) return { hostId: chat.hostId, sessionId: chat.sessionId };
  if (byId) return { hostId: byId.hostId, sessionId: d.sessionId };
  if (name === undefined) return { hostId, sessionId: d.sessionId };
  if (own) return { hostId, sessionId: d.sessionId };
  return named.length === 1 ? { hostId: named[0]!.hostId, sessionId: d.sessionId } : refused;
}

/** The listed chat of this id: on the first of these machines that lists it, else on any. */
function heldOn(rows: readonly ChatRow[], sessionId: string, likely: ReadonlyArray<string | undefined>): ChatRow | undefined {
  const first = findChat(rows, sessionId);
  if (!first) return undefined;
  const holding = rows.filter((r) => r.sessionId === sessionId);
  if (holding.length === 1) return first;
  for (const hostId of likely) {
    const r = hostId === undefined ? undefined : holding.find((x) => x.hostId === hostId);
    if (r) return r;
  }
  return first;
}

/** "Dispatched by “title” — agent on machine", from the found chat first, else what was given. */
export function dispatchDetailLine(d: Dispatcher, rows: readonly ChatRow[], lists: ReadonlyArray<readonly CachedAgent[]>): string {
  const chat = findChat(rows, d.sessionId);
  const title = nonEmpty(chat?.title) ?? nonEmpty(d.title) ?? "New chat";
  const machine = chat?.hostLabel ?? nonEmpty(d.machineName) ?? "this machine";
  return `Dispatched by “${title}” — ${agentLabel(chat, d.agentId, lists)} on ${machine}`;
}
