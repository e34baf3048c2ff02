// When a chat that is not on screen wants the user: the attention tracker (one notice per
// moment, however the moment is delivered), the notice texts, the presence target the gateways
// are told about, and the attention state of the whole fleet.
import { archiveReason } from "./fleet";
import { isObj, num, type Json } from "./json";

export type NoticeKind = "attention" | "completed" | "failed";

export const noticeBodies: Record<NoticeKind, string> = {
  attention: "Needs your attention.",
  completed: "Response ready.",
  failed: "Chat encountered an error.",
};

interface Entry {
  seq: number;
  waiting: boolean;
  stateAnnounced: boolean;
  approvals: Set<string>;
}

const fresh = (): Entry => ({ seq: -1, waiting: false, stateAnnounced: false, approvals: new Set() });

export class AttentionTracker {
  #entries = new Map<string, Entry>();

  /** A snapshot of the chat's state; only a newer one replaces what is known. */
  snapshot(key: string, seq: number, waiting: boolean): void {
    if (!Number.isFinite(seq)) return;
    const e = this.#entries.get(key) ?? fresh();
    if (seq <= e.seq) return;
    this.#entries.set(key, { seq, waiting, stateAnnounced: false, approvals: new Set() });
  }

  /**
   * One event of the chat, in order. Answers the notice it calls for, or null when there is none,
   * when the chat is on screen, or when the event is replayed; the state advances in every case.
   */
  claim(key: string, seq: number, payload: Json, visible: boolean, replayed: boolean): NoticeKind | null {
    if (!Number.isFinite(seq)) return null;
    let e = this.#entries.get(key);
    if (!e) {
      e = fresh();
      this.#entries.set(key, e);
    }
    if (seq <= e.seq) return null;
    let kind: NoticeKind | null = null;
    switch (payload.type) {
      case "approval_requested": {
        const id = isObj(payload.request) ? payload.request.id : undefined;
        const key = typeof id === "string" || typeof id === "number" ? String(id) : null;
        if (key !== null && !e.approvals.has(key)) {
          if (!e.stateAnnounced) kind = "attention";
          e.approvals.add(key);
        }
        e.stateAnnounced = false;
        e.waiting = true;
        break;
      }
      case "approval_resolved": {
        const id = payload.approval_id;
        if (typeof id === "string" || typeof id === "number") e.approvals.delete(String(id));
        e.waiting = e.approvals.size > 0;
        e.stateAnnounced = false;
        break;
      }
      case "state_changed": {
        const waiting = payload.state === "requires_action";
        if (waiting && !e.waiting) {
          kind = "attention";
          e.stateAnnounced = true;
        }
        if (!waiting) e.stateAnnounced = false;
        e.waiting = waiting;
        break;
      }
      case "turn_started":
      case "turn_completed":
      case "turn_failed":
        e.waiting = false;
        e.stateAnnounced = false;
        e.approvals = new Set();
        if (payload.type === "turn_completed") kind = "completed";
        if (payload.type === "turn_failed") kind = "failed";
        break;
      default:
        break;
    }
    e.seq = seq;
    return visible || replayed ? null : kind;
  }

  /** Whether an event of this sequence would still be applied. */
  isNewer(key: string, seq: number): boolean {
    return Number.isFinite(seq) && seq > (this.#entries.get(key)?.seq ?? -1);
  }

  waiting(key: string): boolean {
    return this.#entries.get(key)?.waiting ?? false;
  }

  prune(keep: (key: string) => boolean): void {
    for (const k of [...this.#entries.keys()]) if (!keep(k)) this.#entries.delete(k);
  }
}

/** A chat's snapshot meta: whether it waits for the user. */
export function snapshotWaiting(meta: Json): boolean | null {
  if (typeof meta.state !== "string") return null;
  return meta.state === "requires_action" || (num(meta.pending_approvals) ?? 0) > 0;
}

// ---------------------------------------------------------------------------------------------
// Presence: which chat the user is watching, told to that chat's machine.

export interface ChatRef {
  hostId: string;
  sessionId: string;
}

interface PresenceStep {
  send: Array<ChatRef & { foreground: boolean }>;
  /** Send `foreground` true to the target every 30 s from now on. */
  heartbeat: boolean;
}

export const presenceHeartbeatMs = 30_000;

export class PresencePlanner {
  #target: ChatRef | null = null;
  /** What the target was last told (a second blur does not repeat it). */
  #told: boolean | null = null;

  get target(): ChatRef | null {
    return this.#target;
  }

  step(open: ChatRef | null, foreground: boolean): PresenceStep {
    const send: PresenceStep["send"] = [];
    const t = this.#target;
    const same = open !== null && t !== null && t.hostId === open.hostId && t.sessionId === open.sessionId;
    if (!same) {
      if (t && this.#told !== false) send.push({ ...t, foreground: false });
      this.#target = open ? { hostId: open.hostId, sessionId: open.sessionId } : null;
      this.#told = null;
    }
    const target = this.#target;
    if (!target || !foreground) {
      if (same && target && this.#told !== false) {
        send.push({ ...target, foreground: false });
        this.#told = false;
      }
      return { send, heartbeat: false };
    }
    send.push({ ...target, foreground: true });
    this.#told = true;
    return { send, heartbeat: true };
  }
}

// ---------------------------------------------------------------------------------------------
// The fleet's attention state (the application icon).

export type FleetAttention = "needs_action" | "failed" | "running" | "unread" | "idle";

interface AttentionRow {
  hostUp: boolean;
  state: string | null;
  pendingApprovals: number;
  unread: boolean;
  errored: boolean;
  pending: boolean;
  hiddenAtMs: number | null;
  workspaceHiddenAtMs: number | null;
  createdAtMs: number;
}

const needsAction = (r: AttentionRow) => r.state === "requires_action" || r.pendingApprovals > 0;
const idleUnreadShown = (r: AttentionRow) => r.state !== "running" && !needsAction(r) && r.unread && archiveReason(r) === null;

export function fleetAttention(rows: readonly AttentionRow[]): FleetAttention {
  if (rows.some((r) => r.hostUp && needsAction(r))) return "needs_action";
  if (rows.some((r) => idleUnreadShown(r) && r.errored)) return "failed";
  if (rows.some((r) => r.hostUp && (r.pending || r.state === "running"))) return "running";
  if (rows.some(idleUnreadShown)) return "unread";
  return "idle";
}
