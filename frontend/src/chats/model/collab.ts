// Recognising the product's own collaboration tools among an agent's tool calls, and reading
// their input and output in plain words.
import { handleChat } from "./collabLookup";
import { isObj, nonEmpty, type Json } from "./json";

type CollabTool = "dispatch" | "send" | "wait" | "read" | "cancel" | "agents_list" | "chats_list";

const tools: ReadonlySet<string> = new Set<CollabTool>(["dispatch", "send", "wait", "read", "cancel", "agents_list", "chats_list"]);

/** The collaboration tool a payload calls, or undefined when it is not such a call. */
export function collabTool(payload: unknown): CollabTool | undefined {
  if (!isObj(payload) || payload.type !== "tool_call" || payload.kind !== "mcp" || typeof payload.name !== "string") return undefined;
  let name = payload.name.trim();
  if (name.startsWith("mcp__palvenor__")) name = name.slice("mcp__palvenor__".length);
  else if (/^palvenor[/_:.]/.test(name)) name = name.slice("palvenor".length + 1);
  return tools.has(name) ? (name as CollabTool) : undefined;
}

/** The output parsed as a JSON object when it reads as one. */
function outputObject(output: unknown): Json | undefined {
  if (typeof output !== "string") return isObj(output) ? output : undefined;
  const t = output.trim();
  if (!t.startsWith("{")) return undefined;
  try {
    const v: unknown = JSON.parse(t);
    return isObj(v) ? v : undefined;
  } catch {
    return undefined;
  }
}

const blankOutput = (output: unknown): boolean =>
  output === undefined || output === null || (typeof output === "string" && output.trim() === "");

const failedCall = (payload: Json): boolean => isObj(payload.presentation) && payload.presentation.failed === true;

/** A send, wait or listing call that did not fail and whose output is empty or a JSON object. */
export function isCompactCollabCall(payload: unknown): boolean {
  const tool = collabTool(payload);
  if (tool !== "send" && tool !== "wait" && tool !== "agents_list" && tool !== "chats_list") return false;
  const p = payload as Json;
  if (failedCall(p)) return false;
  return blankOutput(p.output) || outputObject(p.output) !== undefined;
}

interface DispatchReading {
  agentId?: string;
  title: string;
  prompt?: string;
  handle?: string;
  sessionId?: string;
  machineName?: string;
  sameMachine: boolean;
  state?: "idle" | "running" | "requires_action";
  lastMessage?: unknown;
  failed: boolean;
}

const firstLine = (s: string | undefined): string | undefined =>
  s
    ?.split("\n")
    .map((l) => l.trim())
    .find((l) => l !== "");

/** Reads a dispatch call's input and output. */
export function readDispatch(payload: Json): DispatchReading {
  const input = isObj(payload.input) ? payload.input : {};
  const out = outputObject(payload.output);
  const status = out && isObj(out.status) ? out.status : out && isObj(out.session) ? out.session : {};
  const prompt = nonEmpty(input.prompt);
  const handle = nonEmpty(out?.handle) ?? nonEmpty(status.handle);
  const chatOfHandle = handle === undefined ? undefined : handleChat(handle);
  const parent = isObj(status.parent) ? status.parent : {};
  const stateRaw = status.state;
  const r: DispatchReading = {
    title: nonEmpty(status.title) ?? nonEmpty(input.title) ?? firstLine(prompt) ?? "",
    sameMachine: nonEmpty(status.machine) !== undefined && status.machine === parent.machine,
    failed: !blankOutput(payload.output) && handle === undefined,
  };
  const agentId = nonEmpty(status.agent_id) ?? nonEmpty(input.agent) ?? nonEmpty(input.agent_id);
  if (agentId !== undefined) r.agentId = agentId;
  if (prompt !== undefined) r.prompt = prompt;
  if (handle !== undefined) r.handle = handle;
  const sessionId = nonEmpty(status.session_id) ?? nonEmpty(chatOfHandle);
  if (sessionId !== undefined) r.sessionId = sessionId;
  const machineName = nonEmpty(status.machine_name) ?? nonEmpty(input.machine);
  if (machineName !== undefined) r.machineName = machineName;
  if (stateRaw === "idle" || stateRaw === "running" || stateRaw === "requires_action") r.state = stateRaw;
  if (status.last_message !== undefined) r.lastMessage = status.last_message;
  return r;
}

export type ChildState = "starting" | "working" | "needs_you" | "idle" | "failed";

export const childStateWords: Record<ChildState, string> = {
  starting: "starting…",
  working: "working",
  needs_you: "needs you",
  idle: "idle",
  failed: "failed",
};

export function childState(d: DispatchReading, callRunning: boolean, known: { state?: string | null; lastTurnFailed?: boolean } | null): ChildState {
  if (d.failed) return "failed";
  const state = known?.state ?? d.state;
  if (callRunning || state === undefined || state === null) return "starting";
  if (state === "requires_action") return "needs_you";
  if (state === "running") return "working";
  if (known?.lastTurnFailed) return "failed";
  return "idle";
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** Finds a chat among the cached ones for the target text of a call. */
export type ChatLookup = (target: string) => { agentLabel: string; title?: string | null } | undefined;

/** The chat a send, read or cancel call is aimed at, as given in its input. */
export function collabTarget(payload: unknown): string | undefined {
  const tool = collabTool(payload);
  const input = isObj(payload) && isObj(payload.input) ? payload.input : {};
  const target = tool === "send" ? nonEmpty(input.to) : tool === "read" || tool === "cancel" ? nonEmpty(input.handle) : undefined;
  return target === "parent" ? undefined : target;
}

function targetText(payload: Json, target: unknown, lookup?: ChatLookup): string {
  const out = outputObject(payload.output);
  const named = out && isObj(out.to) ? out.to : out && isObj(out.status) ? out.status : undefined;
  if (named && nonEmpty(named.title) !== undefined) {
    const agent = nonEmpty(named.agent_name) ?? nonEmpty(named.display_name) ?? nonEmpty(named.agent_id) ?? "Agent";
    return `${agent} — “${String(named.title)}”`;
  }
  const t = nonEmpty(target);
  if (t === undefined) return "a chat";
  if (t === "parent") return "the parent chat";
  const found = lookup?.(t);
  if (found) return found.title ? `${found.agentLabel} — “${found.title}”` : found.agentLabel;
  return t;
}

/** The plain-words label of a collaboration call, running or done. */
export function collabCallLabel(payload: Json, running: boolean, lookup?: ChatLookup): string | undefined {
  const tool = collabTool(payload);
  if (!tool) return undefined;
  const input = isObj(payload.input) ? payload.input : {};
  const out = outputObject(payload.output);
  switch (tool) {
    case "send":
      return `${running ? "Sending" : "Sent"} to ${targetText(payload, input.to === "parent" ? "parent" : input.to, lookup)}`;
    case "wait": {
      const watched = Array.isArray(input.watch) ? input.watch : Array.isArray(input.handles) ? input.handles : [];
      const what = watched.length === 0 ? "messages" : watched.length === 1 ? "a chat" : `${watched.length} chats`;
      if (running) return `Waiting for ${what}…`;
      const events = out ? (Array.isArray(out.events) ? out.events : Array.isArray(out.changes) ? out.changes : []) : [];
      return events.length > 0 ? `Waited for ${what}: ${plural(events.length, "event", "events")}` : `Waited for ${what}`;
    }
    case "read":
      return `Read ${targetText(payload, input.handle, lookup)}`;
    case "cancel":
      return `Cancelled ${targetText(payload, input.handle, lookup)}`;
    case "agents_list": {
      const n = out && Array.isArray(out.agents) ? out.agents.length : 0;
      return n > 0 ? `Listed ${plural(n, "agent", "agents")}` : "Listed agents";
    }
    case "chats_list": {
      const n = out && Array.isArray(out.chats) ? out.chats.length : 0;
      return n > 0 ? `Listed ${plural(n, "chat", "chats")}` : "Listed chats";
    }
    case "dispatch":
      return undefined;
  }
}
