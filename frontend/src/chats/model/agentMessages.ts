// Messages between chats as a transcript shows them: what a delivery receipt says, the label of
// the chat at the other end, which delivery buttons a message offers, where a reply goes, and
// what a resend sends. The chat details panel reads the same receipt words.
import { findAgent, handleChat, type CachedAgent } from "./collabLookup";
import { asReceipt, type AgentMessageEntry, type Participant, type Receipt } from "./timeline";
import { shownTitle } from "./fleet";
import { nonEmpty, type Json } from "./json";

export type ReceiptKind = "pending" | "paused" | "uncertain" | "failed";

export interface ReceiptView {
  kind: ReceiptKind;
  label: string;
  /** Why it failed or is unconfirmed, trimmed; null when none. */
  reason: string | null;
}

/** A reason longer than this is cut (a peer's text; the line shows a few words of it anyway). */
const reasonCap = 2000;

const waitingViews = new Map<string, { kind: ReceiptKind; label: string }>([
  ["turn", { kind: "pending", label: "Waiting for this turn to finish" }],
  ["paused", { kind: "paused", label: "Reception paused" }],
  ["approval", { kind: "pending", label: "Waiting for an approval" }],
  ["pull", { kind: "pending", label: "Waiting to be picked up" }],
  ["offline", { kind: "pending", label: "Waiting for its machine" }],
]);

function reasonOf(r: Receipt): string | null {
  const t = typeof r.reason === "string" ? r.reason.trim() : "";
  if (t === "") return null;
  return t.length > reasonCap ? `${t.slice(0, reasonCap)}…` : t;
}

/** What a receipt shows; null when it shows nothing (delivered, or a state this page does not know). */
export function receiptView(r: Receipt | undefined): ReceiptView | null {
  if (!r) return null;
  switch (r.state) {
    case "failed":
      return { kind: "failed", label: "Not delivered", reason: reasonOf(r) };
    case "uncertain":
      return { kind: "uncertain", label: "Delivery unconfirmed", reason: reasonOf(r) };
    case "queued":
    case "submitting": {
      const w = typeof r.waiting === "string" ? waitingViews.get(r.waiting) : undefined;
      if (w) return { ...w, reason: null };
      return { kind: "pending", label: r.state === "submitting" ? "Sending…" : "Queued", reason: null };
    }
    default:
      return null;
  }
}

/** The toast after "Check delivery": the receipt's label, or "Delivered" when it shows nothing. */
export const checkedText = (r: Receipt): string => receiptView(r)?.label ?? "Delivered";

/** The answer of `collab.message_status` when it is the receipt of the message asked about. */
export function checkedReceipt(answer: unknown, messageId: string): Receipt | null {
  const r = asReceipt(answer);
  return r && r.message_id === messageId ? r : null;
}

/** A receipt found by "Check delivery", shown until the message's own receipt changes from `base`. */
export interface CheckedReceipt {
  base: Receipt | undefined;
  receipt: Receipt;
}

export const shownReceipt = (own: Receipt | undefined, checked: CheckedReceipt | null): Receipt | undefined =>
  checked && checked.base === own ? checked.receipt : own;

/** An agent's shown name from the agent lists, else "Agent". */
export function agentName(lists: ReadonlyArray<readonly CachedAgent[]>, agentId: unknown): string {
  const id = nonEmpty(agentId);
  return (id === undefined ? undefined : nonEmpty(findAgent(lists, id)?.display_name)) ?? "Agent";
}

const trimmed = (v: unknown): string => (typeof v === "string" ? v.trim() : "");

/** The chat id a participant's handle names ("machine/chat" or a bare chat id). */
export function peerSession(p: Participant): string | undefined {
  const handle = nonEmpty(trimmed(p.handle));
  return handle !== undefined ? nonEmpty(handleChat(handle)) : nonEmpty(trimmed(p.session_id));
}

export interface PeerLabel {
  text: string;
  tooltip: string;
}

/**
 * The chat at the other end: its agent's name, its title when that says more than the name,
 * and its machine when that is not the machine of `other` (this end of the message).
 */
export function peerLabel(peer: Participant, other: Participant, lists: ReadonlyArray<readonly CachedAgent[]>): PeerLabel {
  const name = agentName(lists, peer.agent_id);
  // A peer's title and machine come from another gateway: only their first 1,000 characters are laid out.
  const title = shownTitle(trimmed(peer.title));
  const machine = shownTitle(trimmed(peer.machine_name));
  const showMachine = machine !== "" && machine !== trimmed(other.machine_name);
  const base = title !== "" && title.toLowerCase() !== name.toLowerCase() ? `${name} · ${title}` : title || name;
  const where = showMachine ? ` on ${machine}` : "";
  return {
    text: showMachine ? `${base} · ${machine}` : base,
    tooltip: (title !== "" ? `${name} — ${title}` : name) + where,
  };
}

/** Whether the message lies less than 3 s away from now (it came in just now: it animates in). */
export const isRecentMessage = (atMs: number | undefined, nowMs: number): boolean =>
  atMs !== undefined && Number.isFinite(atMs) && Math.abs(nowMs - atMs) < 3000;

export type DeliveryAction = "retry" | "check" | "open" | "again";

export interface DeliveryActionsInput {
  direction: "in" | "out";
  receipt: ReceiptView | null;
  human: boolean;
  hasMessageId: boolean;
  /** The recipient's chat is in the page's lists. */
  recipientKnown: boolean;
  /** The chat offers message actions (online, not ended). */
  canAct: boolean;
  /** The recipient has a handle to send to again. */
  canResend: boolean;
}

/** The buttons of a message's delivery line, in order. */
export function deliveryActions(i: DeliveryActionsInput): DeliveryAction[] {
  if (i.direction !== "out" || !i.canAct || !i.receipt) return [];
  if (i.receipt.kind === "failed") return i.human && i.canResend ? ["retry"] : [];
  if (i.receipt.kind !== "uncertain") return [];
  const out: DeliveryAction[] = [];
  if (i.hasMessageId) out.push("check");
  if (i.recipientKnown) out.push("open");
  if (i.human && i.canResend) out.push("again");
  return out;
}

/** Where a reply to an incoming message goes: its sender, threaded to the message. */
interface ReplyTarget {
  handle: string;
  title: string;
  agent_id: string;
  machine_name: string;
  reply_to: string | null;
}

export function replyTarget(e: AgentMessageEntry): ReplyTarget | null {
  const handle = trimmed(e.from.handle);
  if (e.direction !== "in" || handle === "") return null;
  return {
    handle,
    title: trimmed(e.from.title),
    agent_id: trimmed(e.from.agent_id),
    machine_name: trimmed(e.from.machine_name),
    reply_to: e.messageId ?? null,
  };
}

/** The accessible name of a message's "Reply". */
export const replyLabel = (e: AgentMessageEntry): string => `Reply to ${trimmed(e.from.title) || "this chat"}`;

/** The request id a retry carries: the receipt's (the gateway takes it as the same message), else a new one. */
export const retryRequestId = (r: Receipt | undefined, fresh: () => string): string => nonEmpty(r?.request_id) ?? fresh();

/** The `collab.send` of an outgoing message's text again, to the same chat and thread; null without a recipient handle. */
export function resendParams(sessionId: string, e: AgentMessageEntry, requestId: string): Json | null {
  const to = trimmed(e.to.handle);
  if (e.direction !== "out" || to === "") return null;
  return { session_id: sessionId, to, text: e.text, reply_to: e.replyTo ?? null, request_id: requestId, report: false, hops: 0 };
}
