// The card of a chat that a dispatch started: its state in words, agent, title, machine when
// it runs elsewhere, how long it has worked, its last message and where a click takes the user.
import { childState, childStateWords, readDispatch, type ChildState } from "./collab";
import { agentLabel, handleMachine, type CachedAgent } from "./collabLookup";
import type { ChildReport } from "./facts";
import type { ChatRow } from "./fleet";
import { isObj, nonEmpty, type Json } from "./json";

interface ChildCardInput {
  /** The dispatch call's payload. */
  payload: Json;
  /** The dispatch call is still streaming. */
  callRunning: boolean;
  callStartedAtMs?: number | undefined;
  callEndedAtMs?: number | undefined;
  /** The machine of the chat that dispatched. */
  parentHostId: string;
  /** The child chat when the page's lists hold it. */
  child: ChatRow | undefined;
  /** What the child last told the parent chat (its reports), when it messaged it. */
  report?: ChildReport | undefined;
  agents: ReadonlyArray<readonly CachedAgent[]>;
}

interface ChildCardView {
  status: ChildState;
  words: string;
  agentName: string;
  title: string;
  /** The machine named after the title when the child runs on another machine. */
  machine: string | null;
  /** The worked time runs from `fromMs` to `toMs`; a null end ticks with the clock. */
  time: { fromMs: number; toMs: number | null } | null;
  /** The last message, shown when the child is idle. */
  lastMessage: string | null;
  opens: { hostId: string; sessionId: string } | null;
  accessibleName: string;
}

function messageText(v: unknown): string | null {
  if (typeof v === "string") return v.trim() === "" ? null : v;
  if (isObj(v)) return messageText(v.text ?? v.content);
  if (Array.isArray(v)) {
    const parts = v.flatMap((p) => (isObj(p) && typeof p.text === "string" ? [p.text] : typeof p === "string" ? [p] : []));
    return messageText(parts.join("\n"));
  }
  return null;
}

export function childCard(i: ChildCardInput): ChildCardView {
  const d = readDispatch(i.payload);
  const child = i.child;
  const report = i.report;
  // The child's own state first; else a report back means it stopped, a message since means it works.
  const reported = report ? (report.stopped ? "idle" : "running") : null;
  const known = child || report ? { state: child?.state ?? reported, lastTurnFailed: child?.errored ?? false } : null;
  const status = childState(d, i.callRunning, known);
  const agentName = agentLabel(child, d.agentId, i.agents);
  const title = nonEmpty(child?.title) ?? nonEmpty(d.title) ?? agentName;
  const elsewhere = child
    ? child.hostId !== i.parentHostId
    : !d.sameMachine && d.handle !== undefined && handleMachine(d.handle) !== undefined && d.machineName !== undefined;
  const machine = elsewhere ? (d.machineName ?? child?.hostLabel ?? child?.hostId ?? null) : null;
  const live = status === "starting" || status === "working" || status === "needs_you";
  const start = i.callStartedAtMs;
  const end = child && child.lastActivityMs > 0 ? child.lastActivityMs : (report?.stoppedAtMs ?? i.callEndedAtMs);
  const time = start === undefined ? null : live ? { fromMs: start, toMs: null } : end === undefined ? null : { fromMs: start, toMs: Math.max(start, end) };
  const opens = child
    ? { hostId: child.hostId, sessionId: child.sessionId }
    : !elsewhere && d.sessionId !== undefined && !d.failed ? { hostId: i.parentHostId, sessionId: d.sessionId } : null;
  const words = childStateWords[status];
  return {
    status,
    words,
    agentName,
    title,
    machine,
    time,
    lastMessage: status === "idle" ? (messageText(report?.text) ?? messageText(d.lastMessage)) : null,
    opens,
    accessibleName: `${agentName} — ${title}: ${words}${opens ? ". Open the chat" : ""}`,
  };
}
