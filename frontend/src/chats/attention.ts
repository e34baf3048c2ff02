// Tells the user once when a chat that is not on screen wants them (desktop notification and
// the Slack notice), tells each chat's machine whether the user is watching it, and keeps the
// fleet's attention state for the application icon.
import { isObj, num, type Json } from "./model/json";
import {
  AttentionTracker, PresencePlanner, fleetAttention, noticeBodies, presenceHeartbeatMs, snapshotWaiting,
  type ChatRef, type FleetAttention, type NoticeKind,
} from "./model/attention";
import { chatTitle, type ChatRow } from "./model/fleet";
import { conversationKey } from "../stores/model/conversationStatus";

export interface NotificationOptions {
  title: string;
  body: string;
  sound?: string;
}

export interface AttentionDeps {
  /** Fleet notifications (status subscriptions) and the open chat's, after the status store. */
  follow: Array<(cb: (host: string, session: string, method: string, params: Json, visible: boolean) => void) => () => void>;
  onPrune(cb: (keep: (key: string) => boolean) => void): () => void;
  rows(): { live: readonly ChatRow[]; pending: readonly ChatRow[] };
  onRows(cb: () => void): () => void;
  settings(): { notificationsEnabled: boolean; notificationSound: boolean };
  inShell: boolean;
  mac: boolean;
  /** Whether the system lets the page notify. */
  permitted(): Promise<boolean>;
  show(options: NotificationOptions): Promise<unknown>;
  /** The Slack notice of a chat that wants the user (kind, chat title, machine name, host id). */
  slack?(kind: NoticeKind, title: string, machine: string, hostId: string): void;
  machineName(hostId: string): string;
  track(agentId: unknown): void;
  presence(hostId: string, sessionId: string, foreground: boolean): Promise<unknown>;
  open(): ChatRef | null;
  foreground(): boolean;
  /** Calls back on every change of the open view and of focus or visibility. */
  onViewChange(cb: () => void): () => void;
  setIcon?(state: FleetAttention): Promise<unknown>;
}

export class ChatAttention {
  readonly tracker = new AttentionTracker();
  readonly #deps: AttentionDeps;
  readonly #planner = new PresencePlanner();
  #timer: ReturnType<typeof setInterval> | null = null;
  #icon: FleetAttention | null = null;
  #stops: Array<() => void> = [];

  constructor(deps: AttentionDeps) {
    this.#deps = deps;
    for (const f of deps.follow) this.#stops.push(f((h, s, m, p, v) => this.#onNotification(h, s, m, p, v)));
    this.#stops.push(deps.onPrune((keep) => this.tracker.prune(keep)));
    this.#stops.push(deps.onViewChange(() => this.#presence()));
    if (deps.setIcon) this.#stops.push(deps.onRows(() => this.#updateIcon()));
    this.#presence();
    this.#updateIcon();
  }

  #row(host: string, session: string): ChatRow | undefined {
    const { live, pending } = this.#deps.rows();
    return live.find((r) => r.hostId === host && r.sessionId === session) ?? pending.find((r) => r.hostId === host && r.sessionId === session);
  }

  #onNotification(host: string, session: string, method: string, p: Json, visible: boolean): void {
    const key = conversationKey(host, session);
    if (method === "snapshot") {
      const seq = num(p.event_seq);
      const meta = isObj(p.session) && isObj(p.session.meta) ? p.session.meta : {};
      const waiting = snapshotWaiting(meta);
      if (seq !== undefined && waiting !== null) this.tracker.snapshot(key, seq, waiting);
      return;
    }
    const events = method === "replay" ? p.events : method === "event" ? [p.event] : null;
    if (!Array.isArray(events)) return;
    for (const e of events) {
      if (!isObj(e) || !isObj(e.payload)) continue;
      const seq = method === "event" ? (num(p.seq) ?? num(e.seq)) : num(e.seq);
      if (seq === undefined) continue;
      if (e.payload.type === "turn_completed" && this.tracker.isNewer(key, seq)) this.#deps.track(this.#row(host, session)?.agent_info?.id);
      const kind = this.tracker.claim(key, seq, e.payload, visible, method === "replay");
      if (kind) void this.notify(kind, host, session, visible);
    }
  }

  /** Announces one notice: the Slack notice, then the desktop notification when allowed. */
  async notify(kind: NoticeKind, host: string, session: string, visible: boolean): Promise<void> {
    const title = chatTitle(this.#row(host, session)?.title ?? "");
    try {
      if (!visible) this.#deps.slack?.(kind, title, this.#deps.machineName(host), host);
      if (!this.#deps.inShell || visible || !this.#deps.settings().notificationsEnabled) return;
      if (!(await this.#deps.permitted())) return;
      const now = this.#deps.settings();
      if (!now.notificationsEnabled) return;
      await this.#deps.show(this.#options(title, kind, now.notificationSound));
    } catch (err) {
      console.warn("Could not send conversation notification", err);
    }
  }

  #options(title: string, kind: NoticeKind, sound: boolean): NotificationOptions {
    const o: NotificationOptions = { title, body: noticeBodies[kind] };
    if (sound) o.sound = this.#deps.mac ? "Ping" : "default";
    return o;
  }

  /** The Options screen's test: answers whether a notification was sent. */
  async test(): Promise<boolean> {
    const s = this.#deps.settings();
    if (!this.#deps.inShell || !s.notificationsEnabled) return false;
    try {
      if (!(await this.#deps.permitted())) return false;
      await this.#deps.show(this.#options("Test notification", "attention", s.notificationSound));
      return true;
    } catch (err) {
      console.warn("Could not send conversation notification", err);
      return false;
    }
  }

  #presence(): void {
    const step = this.#planner.step(this.#deps.open(), this.#deps.foreground());
    if (this.#timer !== null) {
      clearInterval(this.#timer);
      this.#timer = null;
    }
    for (const s of step.send) this.#deps.presence(s.hostId, s.sessionId, s.foreground).catch(() => {});
    const target = this.#planner.target;
    if (step.heartbeat && target) {
      this.#timer = setInterval(() => {
        this.#deps.presence(target.hostId, target.sessionId, true).catch(() => {});
      }, presenceHeartbeatMs);
    }
  }

  #updateIcon(): void {
    if (!this.#deps.setIcon) return;
    const { live, pending } = this.#deps.rows();
    const state = fleetAttention([...live, ...pending]);
    if (state === this.#icon) return;
    this.#icon = state;
    this.#deps.setIcon(state).catch(() => {});
  }

  stop(): void {
    for (const s of this.#stops) s();
    this.#stops = [];
    if (this.#timer !== null) clearInterval(this.#timer);
    this.#timer = null;
    if (this.#deps.setIcon && this.#icon !== null && this.#icon !== "idle") this.#deps.setIcon("idle").catch(() => {});
  }
}
