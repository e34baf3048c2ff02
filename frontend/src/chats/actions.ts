// One controller per open chat for everything the user does to it: sending (prompt, steer,
// reply, send to another chat, /fork, /goal), stop, undo, approvals, model, effort, approval
// mode, renaming, pinning, forking, copying and deleting. Optimistic changes show at once and
// are rolled back or replaced by the gateway's report.
import { createStore } from "zustand/vanilla";
import { chatKey, goalText, planSend, shownValue, type ModelOption, type Override, type ReplyTarget } from "./model/actions";
import { deriveBlocks, type TranscriptBlock } from "./model/blocks";
import { chatMarkdown } from "./model/blockText";
import { isObj, type Json } from "./model/json";
import type { ComposerMention } from "./model/mentions";
import type { CollabCalls } from "../gateway/api/collab";
import type { SessionCalls } from "../gateway/api/sessions";
import { MessageActions } from "./messageActions";
import type { TimelineEntry } from "./model/timeline";

export const pendingLingerMs = 3000;
const stoppingShownMs = 5000;
const overrideLingerMs = 4000;

export interface PendingMessage {
  key: string;
  content: unknown[];
  sentAtMs: number;
  /** The last user message it was sent after (null: none yet). */
  after: string | null;
  settled: boolean;
}

export interface ApprovalState {
  busy: boolean;
  error: string | null;
}

export interface DeleteConfirm {
  open: boolean;
  deleting: boolean;
  error: string | null;
}

export interface ChatActionsState {
  promptError: string | null;
  approvals: Readonly<Record<string, ApprovalState>>;
  pending: PendingMessage | null;
  sending: boolean;
  forking: boolean;
  stopping: boolean;
  resuming: boolean;
  clearingGoal: boolean;
  rewinding: boolean;
  deleteConfirm: DeleteConfirm;
  modelOverride: Override | null;
  effortOverride: Override | null;
}

/** What the chat view knows of the chat; handed in again on every render. */
export interface ChatInput {
  meta: Json | null;
  setMeta(meta: Json | null): void;
  refetchMeta(): void;
  reportedModel: string | null;
  reportedEffort: string | null;
  modelOptions: readonly ModelOption[];
  lastUserKey: string | null;
  title: string;
  blocks: readonly TranscriptBlock[];
  loadAllOlder(): Promise<readonly TimelineEntry[] | null>;
  canSetGoal: boolean;
  canFork: boolean;
  canSteer: boolean;
  running: boolean;
  /** The turn waits for an answer to an approval request. */
  waiting?: boolean;
  goal: unknown;
  /** The transcript scrolls to and follows its latest entry. */
  followLatest?(): void;
  onDeleted?(): void;
  onForked?(session: Json & { id: string }): void;
}

export interface ActionDeps {
  sessions: SessionCalls;
  collab: CollabCalls;
  fork(host: string, session: string): Promise<Json & { id: string }>;
  deleteConversation(host: string, session: string): Promise<void>;
  /** Marks the chat running in its machine's list (last prompt time now at the latest). */
  markRunning(host: string, session: string): Promise<void>;
  rename(host: string, session: string, title: string): Promise<void>;
  setPinned(host: string, session: string, pinned: boolean): Promise<void>;
  toast(text: string, id?: string): string;
  errorToast(text: string): void;
  dismiss(id: string): void;
  clipboard(text: string): Promise<void>;
  requestId(): string;
  errorText(e: unknown): string;
  later(fn: () => void, ms: number): () => void;
  now(): number;
}

const idle: ChatActionsState = {
  promptError: null, approvals: {}, pending: null, sending: false, forking: false, stopping: false, resuming: false,
  clearingGoal: false, rewinding: false, deleteConfirm: { open: false, deleting: false, error: null }, modelOverride: null,
  effortOverride: null,
};

let pendingCounter = 0;
let overrideIds = 0;

export class ChatActions {
  readonly store = createStore<ChatActionsState>(() => idle);
  readonly host: string;
  readonly session: string;
  /** The actions on this chat's messages to and from other chats. */
  readonly messages: MessageActions;
  readonly #d: ActionDeps;
  #in: ChatInput;
  #inFlight: Promise<boolean> | null = null;
  #timers = new Set<() => void>();
  #stopTimer: (() => void) | null = null;
  #closed = false;

  constructor(host: string, session: string, input: ChatInput, deps: ActionDeps) {
    this.host = host;
    this.session = session;
    this.#in = input;
    this.#d = deps;
    this.messages = new MessageActions(host, session, deps);
  }

  #set(change: Partial<ChatActionsState> | ((s: ChatActionsState) => Partial<ChatActionsState>)): void {
    if (!this.#closed) this.store.setState(change);
  }

  #later(fn: () => void, ms: number): () => void {
    const cancel = this.#d.later(() => {
      this.#timers.delete(cancel);
      fn();
    }, ms);
    this.#timers.add(cancel);
    return () => {
      this.#timers.delete(cancel);
      cancel();
    };
  }

  get #key(): string {
    return chatKey(this.host, this.session);
  }

  /** Takes the view's latest knowledge; drops what the gateway's reports made stale. */
  update(input: ChatInput): void {
    const before = this.#in;
    this.#in = input;
    const s = this.store.getState();
    const change: Partial<ChatActionsState> = {};
    if (s.pending && input.lastUserKey !== before.lastUserKey && input.lastUserKey !== s.pending.after) change.pending = null;
    if (s.modelOverride && s.modelOverride.base !== input.reportedModel) change.modelOverride = null;
    if (s.effortOverride && s.effortOverride.base !== input.reportedEffort) change.effortOverride = null;
    if (s.stopping && before.running && !input.running) {
      this.#stopTimer?.();
      change.stopping = false;
    }
    if (Object.keys(change).length > 0) this.#set(change);
  }

  /** Mounted again (after a close by a remount). */
  open(): void {
    this.#closed = false;
  }

  /** Cancels the timers; state changes stop until opened again. */
  close(): void {
    for (const t of [...this.#timers]) t();
    this.#timers.clear();
    this.#closed = true;
  }

  // -------------------------------------------------------------------------------------------
  // Sending.

  /** Sends a message; true when it went out. */
  send(parts: readonly unknown[], mentions: readonly ComposerMention[] = [], replyTo: ReplyTarget | null = null): Promise<boolean> {
    const p = this.#send(parts, mentions, replyTo);
    this.#inFlight = p;
    this.#set({ sending: true });
    void p.finally(() => {
      if (this.#inFlight === p) {
        this.#inFlight = null;
        this.#set({ sending: false });
      }
    });
    return p;
  }

  async #send(parts: readonly unknown[], mentions: readonly ComposerMention[], replyTo: ReplyTarget | null): Promise<boolean> {
    this.#set({ promptError: null });
    const i = this.#in;
    const plan = planSend({ parts, mentions, replyTo, canSetGoal: i.canSetGoal, canSteer: i.canSteer, running: i.running, waiting: i.waiting === true });
    const fail = (err: unknown, prefix = "") => {
      this.#set({ promptError: prefix + this.#d.errorText(err) });
      return false;
    };
    switch (plan.kind) {
      case "refuse":
        this.#set({ promptError: plan.error });
        return false;
      case "nothing":
        return false;
      case "reply":
      case "collab": {
        const params: Json = { session_id: this.session, to: plan.to, text: plan.text, report: false, hops: 0 };
        if (plan.kind === "reply") {
          if (plan.replyTo !== undefined) params.reply_to = plan.replyTo;
          params.request_id = plan.requestId ?? this.#d.requestId();
        } else {
          params.request_id = this.#d.requestId();
        }
        i.followLatest?.();
        try {
          await this.#d.collab.send(this.host, params);
          return true;
        } catch (err) {
          return fail(err, plan.kind === "reply" ? `Couldn’t send to “${plan.title}”: ` : "");
        }
      }
      case "fork":
        try {
          await this.#fork(plan.followUp);
          return true;
        } catch (err) {
          return fail(err);
        }
      case "goal-show":
        this.#d.toast(goalText(i.goal));
        return true;
      case "goal-clear":
      case "goal-set":
        try {
          if (plan.kind === "goal-clear") await this.#d.sessions.clearGoal(this.host, this.session);
          else await this.#d.sessions.setGoal(this.host, this.session, plan.objective);
          await this.#d.markRunning(this.host, this.session);
          return true;
        } catch (err) {
          return fail(err);
        }
      case "steer":
      case "prompt": {
        i.followLatest?.();
        const pending: PendingMessage = {
          key: `pending-send-${++pendingCounter}`, content: [...parts], sentAtMs: this.#d.now(), after: i.lastUserKey, settled: false,
        };
        this.#set({ pending });
        try {
          if (plan.kind === "steer") {
            await this.#d.sessions.steer(this.host, this.session, plan.text, plan.fileReferences as Json[]);
          } else {
            await this.#d.sessions.prompt(this.host, this.session, plan.content as Json[]);
          }
        } catch (err) {
          this.#set((s) => (s.pending?.key === pending.key ? { pending: null } : {}));
          return fail(err);
        }
        await this.#d.markRunning(this.host, this.session).catch(() => {});
        this.#set((s) => (s.pending?.key === pending.key ? { pending: { ...pending, settled: true } } : {}));
        this.#later(() => this.#set((s) => (s.pending?.key === pending.key ? { pending: null } : {})), pendingLingerMs);
        return true;
      }
    }
  }

  // -------------------------------------------------------------------------------------------
  // Fork.

  async #fork(followUp: string | null): Promise<void> {
    if (this.store.getState().forking) return;
    const toastId = `fork-${this.host}-${this.session}`;
    this.#set({ forking: true });
    this.#d.toast("Forking…", toastId);
    try {
      const created = await this.#d.fork(this.host, this.session);
      this.#d.dismiss(toastId);
      this.#in.onForked?.(created);
      if (followUp !== null) {
        await this.#d.sessions.prompt(this.host, created.id, [{ type: "text", text: followUp }]);
        await this.#d.markRunning(this.host, created.id).catch(() => {});
      }
    } catch (err) {
      this.#d.dismiss(toastId);
      throw err;
    } finally {
      this.#set({ forking: false });
    }
  }

  /** The chat menu's fork: failures become a toast. */
  forkFromMenu(): void {
    this.#fork(null).catch((err: unknown) => this.#d.errorToast(`Couldn’t fork: ${this.#d.errorText(err)}`));
  }

  // -------------------------------------------------------------------------------------------
  // Stop, resume, undo, goal.

  async stop(): Promise<void> {
    this.#set({ stopping: true });
    const inFlight = this.#inFlight;
    if (inFlight && !(await inFlight)) {
      this.#set({ stopping: false });
      return;
    }
    try {
      await this.#d.sessions.interrupt(this.host, this.session);
      this.#stopTimer?.();
      this.#stopTimer = this.#later(() => this.#set({ stopping: false }), stoppingShownMs);
    } catch (err) {
      this.#set({ stopping: false });
      this.#d.errorToast(`Couldn’t stop: ${this.#d.errorText(err)}`);
    }
  }

  async resumeReception(): Promise<void> {
    this.#set({ resuming: true });
    try {
      await this.#d.collab.setReception(this.host, this.session, false);
    } catch (err) {
      this.#set({ promptError: this.#d.errorText(err) });
    } finally {
      this.#set({ resuming: false });
    }
  }

  /** Takes the chat back to before `to` (a turn or an item); true once the gateway did. */
  async undo(to: string | number): Promise<boolean> {
    if (this.store.getState().rewinding) return false;
    this.#set({ rewinding: true });
    try {
      await this.#d.sessions.rewind(this.host, this.session, to);
      return true;
    } catch (err) {
      this.#set({ promptError: this.#d.errorText(err) });
      return false;
    } finally {
      this.#set({ rewinding: false });
    }
  }

  async clearGoal(): Promise<void> {
    this.#set({ clearingGoal: true });
    try {
      await this.#d.sessions.clearGoal(this.host, this.session);
    } catch (err) {
      this.#set({ promptError: this.#d.errorText(err) });
    } finally {
      this.#set({ clearingGoal: false });
    }
  }

  setLimitContinue(enabled: boolean): Promise<void> {
    return this.#d.sessions.setLimitContinue(this.host, this.session, enabled);
  }

  // -------------------------------------------------------------------------------------------
  // Approvals.

  async respond(approvalId: string, decision: unknown): Promise<void> {
    const put = (v: ApprovalState | null) =>
      this.#set((s) => {
        const approvals = { ...s.approvals };
        if (v) approvals[approvalId] = v;
        else delete approvals[approvalId];
        return { approvals };
      });
    put({ busy: true, error: null });
    try {
      await this.#d.sessions.respondApproval(this.host, approvalId, decision);
      put(null);
    } catch (err) {
      put({ busy: false, error: this.#d.errorText(err) });
    }
  }

  // -------------------------------------------------------------------------------------------
  // Model, effort, approval mode.

  shownModel(): string | null {
    return shownValue(this.store.getState().modelOverride, this.#key, this.#in.reportedModel);
  }

  shownEffort(): string | null {
    return shownValue(this.store.getState().effortOverride, this.#key, this.#in.reportedEffort);
  }

  async #choose(
    send: () => Promise<void>, overrides: Partial<ChatActionsState>, id: number,
  ): Promise<void> {
    this.#set(overrides);
    const drop = () =>
      this.#set((s) => ({
        ...(s.modelOverride?.id === id ? { modelOverride: null } : {}),
        ...(s.effortOverride?.id === id ? { effortOverride: null } : {}),
      }));
    try {
      await send();
      this.#later(drop, overrideLingerMs);
    } catch (err) {
      drop();
      this.#set({ promptError: this.#d.errorText(err) });
    }
  }

  setModel(model: string): Promise<void> {
    if (model === this.shownModel()) return Promise.resolve();
    const id = ++overrideIds;
    const option = this.#in.modelOptions.find((o) => o.value === model);
    const modelOverride: Override = { chatKey: this.#key, id, value: model, base: this.#in.reportedModel };
    const effortOverride: Override | null =
      typeof option?.default_effort === "string"
        ? { chatKey: this.#key, id, value: option.default_effort, base: this.#in.reportedEffort }
        : null;
    return this.#choose(() => this.#d.sessions.setModel(this.host, this.session, model), { modelOverride, effortOverride }, id);
  }

  setEffort(effort: string): Promise<void> {
    if (effort === this.shownEffort()) return Promise.resolve();
    const id = ++overrideIds;
    const effortOverride: Override = { chatKey: this.#key, id, value: effort, base: this.#in.reportedEffort };
    return this.#choose(() => this.#d.sessions.setEffort(this.host, this.session, effort), { effortOverride }, id);
  }

  async setApprovalMode(mode: string): Promise<void> {
    const meta = this.#in.meta;
    this.#in.setMeta({ ...(meta ?? {}), approval_mode: mode });
    try {
      await this.#d.sessions.setApprovalMode(this.host, this.session, mode);
      this.#d.toast(mode === "auto" ? "Full access — approvals auto-allowed" : "The agent will ask for approval");
    } catch (err) {
      this.#set({ promptError: this.#d.errorText(err) });
      this.#in.refetchMeta();
    }
  }

  // -------------------------------------------------------------------------------------------
  // Rename, pin, copy, delete.

  async rename(name: string): Promise<void> {
    const title = name.trim();
    if (title === "" || title === this.#in.title) return;
    try {
      await this.#d.rename(this.host, this.session, title);
      const meta = this.#in.meta;
      if (meta) this.#in.setMeta({ ...meta, title });
      this.#d.toast(`Renamed to “${title}”`);
    } catch (err) {
      this.#d.errorToast(`Couldn’t rename: ${this.#d.errorText(err)}`);
    }
  }

  pinned(): boolean {
    const m = this.#in.meta;
    return isObj(m) && m.pinned_at !== undefined && m.pinned_at !== null;
  }

  async togglePin(): Promise<void> {
    const meta = this.#in.meta;
    const old = isObj(meta) ? meta.pinned_at : undefined;
    const pin = !this.pinned();
    const next: Json = { ...(meta ?? {}) };
    if (pin) next.pinned_at = this.#d.now();
    else delete next.pinned_at;
    this.#in.setMeta(next);
    try {
      await this.#d.setPinned(this.host, this.session, pin);
    } catch (err) {
      const back: Json = { ...(this.#in.meta ?? {}) };
      if (old === undefined) delete back.pinned_at;
      else back.pinned_at = old;
      this.#in.setMeta(back);
      this.#d.errorToast(`Couldn’t ${pin ? "pin" : "unpin"}: ${this.#d.errorText(err)}`);
    }
  }

  async copyMarkdown(): Promise<void> {
    try {
      const all = await this.#in.loadAllOlder();
      if (all === null) throw new Error("older pages did not load");
      await this.#d.clipboard(chatMarkdown(this.#in.title, deriveBlocks(all).blocks));
      this.#d.toast("Transcript copied as Markdown");
    } catch {
      this.#d.toast("Couldn’t copy the transcript");
    }
  }

  async copyId(): Promise<void> {
    try {
      await this.#d.clipboard(this.session);
      this.#d.toast("Chat ID copied");
    } catch {
      this.#d.toast("Couldn’t access the clipboard");
    }
  }

  askDelete(): void {
    this.#set({ deleteConfirm: { open: true, deleting: false, error: null } });
  }

  cancelDelete(): void {
    if (this.store.getState().deleteConfirm.deleting) return;
    this.#set({ deleteConfirm: { open: false, deleting: false, error: null } });
  }

  async confirmDelete(): Promise<void> {
    if (this.store.getState().deleteConfirm.deleting) return;
    this.#set({ deleteConfirm: { open: true, deleting: true, error: null } });
    try {
      await this.#d.deleteConversation(this.host, this.session);
      this.#set({ deleteConfirm: { open: false, deleting: false, error: null } });
      this.#in.onDeleted?.();
    } catch (err) {
      this.#set({ deleteConfirm: { open: true, deleting: false, error: this.#d.errorText(err) } });
    }
  }
}
