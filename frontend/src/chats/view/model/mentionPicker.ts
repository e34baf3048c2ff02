// The groups of the composer's "@" picker: agents to start, chats to send the message to,
// chats to attach read-only, then workspace files. Each group is ranked by the typed query and
// capped (with the number it hides); a chat is offered once per group.
import { isObj, type Json } from "../../model/json";
import type { AgentTarget } from "../../model/mentions";
import type { ChatRow } from "../../model/fleet";
import { rankGroup } from "./composer";

/** A chat the message can be addressed to instead of this chat's agent. */
export interface Destination {
  handle: string;
  title: string;
  agent_id: string;
  machine_name: string;
  reply_to: string | null;
  /** The last attempt: its request id and text (the same text sent again reuses the id). */
  request: { id: string; text: string } | null;
}

export interface AgentChoice {
  hostId: string;
  hostLabel: string;
  id: string;
  name: string;
}

/** A chat from the collaboration search (`collab.chats`). */
export interface CollabChat {
  handle: string;
  session_id: string;
  title: string;
  agent_id: string;
  machine_name: string;
  archived: boolean;
  accepts_messages: boolean;
}

export type PickerOption =
  | { kind: "agent"; key: string; label: string; detail: string; reference: AgentTarget }
  | { kind: "dest"; key: string; label: string; detail: string; destination: Destination }
  | { kind: "ref"; key: string; label: string; detail: string; source: { hostId: string; sessionId: string } };

interface OptionGroup {
  title: string;
  options: PickerOption[];
  hidden: number;
}

export interface PickerInput {
  query: string;
  hostId: string;
  hostLabel: string;
  sessionId: string;
  /** This machine's collaboration id (the part of a handle before "/"): null when it has none,
   * undefined while it is still being asked. */
  machine: string | null | undefined;
  agents: readonly AgentChoice[];
  rows: readonly ChatRow[];
  collab: readonly CollabChat[];
}

const caps = { agents: [4, 6], send: [4, 8], attach: [3, 6] } as const;
const cap = (c: readonly [number, number], query: string) => (query === "" ? c[0] : c[1]);
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const chatTitle = (t: string) => t.trim() || "Untitled chat";
const agentOf = (r: ChatRow): { id: string; name: string } => {
  const a: Json | null = isObj(r.agent_info) ? r.agent_info : null;
  return { id: a ? str(a.id) : "", name: a ? str(a.display_name).trim() || str(a.id) : "" };
};
const parentId = (r: ChatRow): string => (isObj(r.parent) ? str(r.parent.session_id) : "");

/** A collaboration search result; null when it is not a chat. */
function collabChat(v: unknown): CollabChat | null {
  if (!isObj(v) || typeof v.session_id !== "string" || v.session_id === "") return null;
  return {
    handle: str(v.handle) || v.session_id,
    session_id: v.session_id,
    title: str(v.title),
    agent_id: str(v.agent_id),
    machine_name: str(v.machine_name),
    archived: v.archived === true,
    accepts_messages: v.accepts_messages !== false,
  };
}

/** The chats of a `collab.chats` answer ({chats: [...]} or a bare list). */
export function collabChats(v: unknown): CollabChat[] {
  const list = Array.isArray(v) ? v : isObj(v) && Array.isArray(v.chats) ? v.chats : [];
  return list.map(collabChat).filter((c): c is CollabChat => c !== null);
}

function agentGroup(i: PickerInput): OptionGroup {
  const mine = i.agents.filter((a) => a.hostId === i.hostId);
  const others = i.query === "" ? [] : i.agents.filter((a) => a.hostId !== i.hostId);
  const options = [...mine, ...others].map((a): PickerOption => {
    const here = a.hostId === i.hostId;
    return {
      kind: "agent",
      key: `agent:${a.hostId}:${a.id}`,
      label: here ? a.name : `${a.name} on ${a.hostLabel}`,
      detail: "",
      reference: { type: "agent_target", agent_id: a.id, display_name: a.name, machine: here ? null : a.hostId, machine_name: here ? null : a.hostLabel },
    };
  });
  const r = rankGroup(options, (o) => o.label, i.query, cap(caps.agents, i.query));
  return { title: "Start an agent", options: r.shown, hidden: r.hidden };
}

function sendGroup(i: PickerInput): OptionGroup {
  const own = i.rows.find((r) => r.hostId === i.hostId && r.sessionId === i.sessionId);
  const parent = own ? parentId(own) : "";
  const onHost = i.rows.filter((r) => r.hostId === i.hostId && r.sessionId !== i.sessionId && r.hiddenAtMs === null && !r.pending);
  const relatives = onHost.filter((r) => r.sessionId === parent);
  relatives.push(...onHost.filter((r) => r.sessionId !== parent && parent !== "" && parentId(r) === parent));
  relatives.push(...onHost.filter((r) => parentId(r) === i.sessionId));
  const ordered = [...relatives, ...onHost.filter((r) => !relatives.includes(r))];
  const seen = new Set<string>();
  const options: PickerOption[] = [];
  const add = (sessionId: string, d: Omit<Destination, "reply_to" | "request">, agentName: string) => {
    if (seen.has(sessionId)) return;
    seen.add(sessionId);
    const elsewhere = d.machine_name !== "" && d.machine_name !== i.hostLabel;
    options.push({
      kind: "dest",
      key: `dest:${sessionId}`,
      label: chatTitle(d.title),
      detail: agentName + (elsewhere ? ` on ${d.machine_name}` : ""),
      destination: { ...d, reply_to: null, request: null },
    });
  };
  // A handle made before the machine is known would lack its machine part, and the same choice
  // would send to another handle a moment later: the machine's own chats wait for it.
  for (const r of i.machine === undefined ? [] : ordered) {
    const a = agentOf(r);
    add(r.sessionId, { handle: i.machine ? `${i.machine}/${r.sessionId}` : r.sessionId, title: r.title, agent_id: a.id, machine_name: r.hostLabel }, a.name);
  }
  for (const c of i.collab) {
    if (c.archived || !c.accepts_messages || c.session_id === i.sessionId) continue;
    add(c.session_id, { handle: c.handle, title: c.title, agent_id: c.agent_id, machine_name: c.machine_name }, c.agent_id);
  }
  const r = rankGroup(options, (o) => o.label, i.query, cap(caps.send, i.query));
  return { title: "Send to a chat", options: r.shown, hidden: r.hidden };
}

function attachGroup(i: PickerInput): OptionGroup {
  const chats = i.rows
    .filter((r) => !(r.hostId === i.hostId && r.sessionId === i.sessionId) && r.hiddenAtMs === null && r.workspaceHiddenAtMs === null && !r.pending)
    .sort((a, b) => b.lastPromptMs - a.lastPromptMs);
  const options = chats.map((r): PickerOption => ({
    kind: "ref",
    key: `chat:${r.hostId}:${r.sessionId}`,
    label: chatTitle(r.title),
    detail: [agentOf(r).name, r.workspaceLabel ?? r.workspacePath.replace(/\/+$/, "").split("/").pop() ?? "", r.hostId !== i.hostId ? r.hostLabel : ""]
      .filter(Boolean)
      .join(" · "),
    source: { hostId: r.hostId, sessionId: r.sessionId },
  }));
  const r = rankGroup(options, (o) => o.label, i.query, cap(caps.attach, i.query));
  return { title: "Attach a chat · read-only", options: r.shown, hidden: r.hidden };
}

/** The picker's groups before the files: agents, chats to send to (inside a chat), chats to attach. */
export function mentionGroups(i: PickerInput): OptionGroup[] {
  return [agentGroup(i), ...(i.sessionId !== "" ? [sendGroup(i)] : []), attachGroup(i)];
}

/** The send button's refusal while a destination is set: only text goes to another chat. */
export function destinationRefusal(title: string): string {
  return `Only text goes to “${title}”. Remove the attachments, or the destination.`;
}

/** The request id of an attempt: the last one's when the same text goes again, else a new one. */
export function attemptId(d: Destination, text: string, fresh: () => string): string {
  return d.request && d.request.text === text ? d.request.id : fresh();
}

/** The destination chip's tooltip. */
export function destinationTooltip(d: Destination, agentName: string): string {
  return `Sends to ${agentName} — ${chatTitle(d.title)}${d.machine_name ? ` on ${d.machine_name}` : ""}, not to this chat's agent`;
}
