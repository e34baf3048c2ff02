// Per conversation: what the agent is doing, waiting approvals, the newest attention point
// and how far the user has seen. Sequence numbers decide which news is newer, so the result
// does not depend on the order in which snapshots and events arrive.

export interface ConversationStatus {
  activity: string | null;
  statusSeq: number;
  attentionSeq: number;
  seenSeq: number;
  pendingApprovals: number | null;
  errored: boolean;
  title: string | null;
  titleSeq: number;
  lastActivityMs: number;
}

export const freshStatus = (seenSeq = 0): ConversationStatus => ({
  activity: null,
  statusSeq: 0,
  attentionSeq: 0,
  seenSeq,
  pendingApprovals: null,
  errored: false,
  title: null,
  titleSeq: 0,
  lastActivityMs: 0,
});

const activityTypes = new Set([
  "state_changed", "turn_started", "turn_completed", "turn_failed",
  "approval_requested", "approval_resolved", "session_title", "notice",
]);
const attentionTypes = new Set(["turn_completed", "turn_failed", "approval_requested"]);

export interface Snapshot {
  state: string | null;
  lastSeq: number;
  attentionSeq: number;
  pendingApprovals: number | null;
  visible: boolean;
  title?: string | null;
}

export interface EventPayload {
  type: string;
  state?: unknown;
  title?: unknown;
  [key: string]: unknown;
}

export const conversationKey = (host: string, session: string): string => `${host}\u0000${session}`;
export function splitConversationKey(key: string): [string, string] {
  const i = key.indexOf("\u0000");
  return i < 0 ? [key, ""] : [key.slice(0, i), key.slice(i + 1)];
}

export function promptAccepted(s: ConversationStatus, observed: number): ConversationStatus {
  if (s.statusSeq > observed) return s;
  if (s.activity === "running" && !s.errored) return s;
  return { ...s, activity: "running", errored: false };
}

export function viewed(s: ConversationStatus, through: number): ConversationStatus {
  return through > s.seenSeq ? { ...s, seenSeq: through } : s;
}

export function applySnapshot(s: ConversationStatus, snap: Snapshot): ConversationStatus {
  if (snap.lastSeq < s.statusSeq) return s;
  let out = s;
  if (typeof snap.title === "string" && snap.lastSeq > s.titleSeq) {
    out = { ...out, title: snap.title, titleSeq: snap.lastSeq };
  }
  const attentionSeq = Math.max(s.attentionSeq, snap.attentionSeq);
  const seenSeq = snap.visible ? Math.max(s.seenSeq, snap.lastSeq) : s.seenSeq;
  if (
    out.activity === snap.state &&
    out.statusSeq === snap.lastSeq &&
    out.attentionSeq === attentionSeq &&
    out.seenSeq === seenSeq &&
    out.pendingApprovals === snap.pendingApprovals
  ) {
    return out;
  }
  return {
    ...out,
    activity: snap.state,
    statusSeq: snap.lastSeq,
    attentionSeq,
    seenSeq,
    pendingApprovals: snap.pendingApprovals,
  };
}

export function applyEvent(
  s: ConversationStatus,
  payload: EventPayload,
  seq: number,
  visible: boolean,
  nowMs: number,
): ConversationStatus {
  let out = s;
  if (payload.type === "session_title" && seq > out.titleSeq && typeof payload.title === "string") {
    out = { ...out, title: payload.title, titleSeq: seq };
  }
  if (activityTypes.has(payload.type) && nowMs > out.lastActivityMs) out = { ...out, lastActivityMs: nowMs };
  if (seq <= out.statusSeq) return out;
  const pending = out.pendingApprovals ?? 0;
  switch (payload.type) {
    case "state_changed":
      out = { ...out, activity: typeof payload.state === "string" ? payload.state : out.activity };
      break;
    case "turn_started":
      out = { ...out, activity: "running", errored: false };
      break;
    case "turn_completed":
      out = { ...out, activity: "idle", errored: false };
      break;
    case "turn_failed":
      out = { ...out, activity: "idle", errored: true };
      break;
    case "approval_requested":
      out = { ...out, activity: "requires_action", pendingApprovals: pending + 1 };
      break;
    case "approval_resolved":
      out = { ...out, pendingApprovals: Math.max(0, pending - 1) };
      break;
    default:
      return out;
  }
  out.statusSeq = seq;
  if (attentionTypes.has(payload.type)) {
    out.attentionSeq = Math.max(out.attentionSeq, seq);
    if (visible) out.seenSeq = Math.max(out.seenSeq, seq);
  }
  return out;
}
