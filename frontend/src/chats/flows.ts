// The one place the page opens, archives, restores, deletes and forks chats and archives whole
// projects: each shows a notice, most offer "Undo", and each refuses while the machine is offline.
import { createStore } from "zustand/vanilla";
import type { ChatRow } from "./model/fleet";
import { isObj, type Json } from "./model/json";
import type { SessionCalls } from "../gateway/api/sessions";
import { checkoutRecords } from "../gateway/api/worktrees";
import {
  archivedNotice, chatTree, hasPendingWork, moveAwayTarget, offlineText, pendingWork, type ChatRef, type CheckoutAnswer,
  type PendingWork,
} from "./model/flows";

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface FlowDeps {
  /** The fleet's live chat rows, archived ones included. */
  rows(): readonly ChatRow[];
  /** The live rows that are not archived (by the user or with their project). */
  fleetRows(): readonly ChatRow[];
  /** The chats the sidebar shows now, in its order. */
  sidebarOrder(): readonly ChatRow[];
  sessions: SessionCalls;
  offline(host: string): boolean;
  /** Shows the chat archived (or not) at once until released. */
  holdArchived(host: string, session: string, archived: boolean): () => void;
  /** Writes the chat's archive state through the viewer-state operations. */
  writeHidden(host: string, session: string, hidden: boolean): Promise<void>;
  writeProjectHidden(host: string, path: string, hidden: boolean): Promise<void>;
  projectName(host: string, path: string): string;
  markDeleted(host: string, session: string): void;
  forgetTranscript(host: string, session: string): void;
  historyForget(host: string, session: string): Promise<unknown>;
  /** A new chat record: into the machine's cached list, which is then refetched. */
  putSession(host: string, session: Json & { id: string }): void;
  markRead(host: string, session: string, lastSeq: number): void;
  open(): ChatRef | null;
  openChat(host: string, session: string): void;
  openNew(): void;
  notice(text: string, action?: ToastAction): string;
  errorNotice(text: string): void;
  dismiss(id: string): void;
  errorText(e: unknown): string;
}

export interface ArchivePrompt extends PendingWork {
  id: number;
  hostId: string;
  sessionId: string;
  tree: ChatRef[];
  wasOpen: ChatRef | null;
  release: () => void;
}

interface FlowState {
  /** Queued archive prompts; the first is shown. */
  prompts: ArchivePrompt[];
}

/** The archive prompt shown now: the first queued, or null. */
export const shownPrompt = (s: FlowState): ArchivePrompt | null => s.prompts[0] ?? null;

const key = (h: string, s: string) => `${h}\u0000${s}`;

export class ChatFlows {
  readonly store = createStore<FlowState>(() => ({ prompts: [] }));
  readonly #d: FlowDeps;
  #archiving = new Set<string>();
  #forks = new Map<string, Promise<Json & { id: string }>>();
  #promptIds = 0;

  constructor(deps: FlowDeps) {
    this.#d = deps;
  }

  openConversation(host: string, session: string): void {
    const row = this.#d.rows().find((r) => r.hostId === host && r.sessionId === session);
    if (row) this.#d.markRead(host, session, row.lastSeq);
    this.#d.openChat(host, session);
  }

  /**
   * Where the page goes if the open chat is among the chats that go: undefined when it stays.
   * Taken from the sidebar as it stands before the leaving chats are held out of it.
   */
  #moveAwayPlan(leaving: readonly ChatRef[]): ChatRef | null | undefined {
    const open = this.#d.open();
    if (!open || !leaving.some((c) => c.hostId === open.hostId && c.sessionId === open.sessionId)) return undefined;
    return moveAwayTarget(this.#d.sidebarOrder(), open, leaving);
  }

  #go(plan: ChatRef | null | undefined): void {
    if (plan === undefined) return;
    if (plan) this.#d.openChat(plan.hostId, plan.sessionId);
    else this.#d.openNew();
  }

  /** Leaves the open chat when it is among the chats that go. */
  #moveAway(leaving: readonly ChatRef[]): void {
    this.#go(this.#moveAwayPlan(leaving));
  }

  #reopen(c: ChatRef | null): void {
    if (c) this.#d.openChat(c.hostId, c.sessionId);
  }

  async deleteConversation(host: string, session: string): Promise<void> {
    await this.#d.sessions.delete(host, session);
    this.#d.notice("Chat deleted");
    this.forgetDeletedConversation(host, session);
  }

  forgetDeletedConversation(host: string, session: string): void {
    this.#moveAway([{ hostId: host, sessionId: session }]);
    this.#d.markDeleted(host, session);
    this.#d.forgetTranscript(host, session);
    this.#d.historyForget(host, session).catch(() => {});
  }

  /** Writes one chat's archive state behind a hold; false (with a notice) when refused. */
  async #write(c: ChatRef, hidden: boolean): Promise<boolean> {
    const release = this.#d.holdArchived(c.hostId, c.sessionId, hidden);
    try {
      await this.#d.writeHidden(c.hostId, c.sessionId, hidden);
      return true;
    } catch (err) {
      this.#d.errorNotice(`${hidden ? "Couldn’t archive: " : "Couldn’t restore: "}${this.#d.errorText(err)}`);
      return false;
    } finally {
      release();
    }
  }

  #writeTree(tree: readonly ChatRef[], hidden: boolean): Promise<boolean[]> {
    return Promise.all(tree.map((c) => this.#write(c, hidden)));
  }

  #archivedNotice(tree: ChatRef[], wasOpen: ChatRef | null): void {
    this.#d.notice(archivedNotice(tree.length), {
      label: "Undo",
      onClick: () => {
        void this.#writeTree(tree, false).then(() => this.#reopen(wasOpen));
      },
    });
  }

  archiveConversation(host: string, session: string): void {
    if (this.#d.offline(host)) {
      this.#d.errorNotice(offlineText("archive a chat"));
      return;
    }
    const k = key(host, session);
    if (this.#archiving.has(k)) return;
    this.#archiving.add(k);
    const tree = chatTree(this.#d.fleetRows(), { hostId: host, sessionId: session });
    const open = this.#d.open();
    const wasOpen = open && tree.some((c) => c.hostId === open.hostId && c.sessionId === open.sessionId) ? open : null;
    const away = this.#moveAwayPlan(tree);
    const holds = tree.map((c) => this.#d.holdArchived(c.hostId, c.sessionId, true));
    const release = () => {
      for (const r of holds.splice(0)) r();
    };
    this.#go(away);
    const write: { phase: "reading" | "written" | "undone" } = { phase: "reading" };
    const noticeId = this.#d.notice(archivedNotice(tree.length), {
      label: "Undo",
      onClick: () => {
        if (write.phase === "written") {
          void this.#writeTree(tree, false).then(() => this.#reopen(wasOpen));
          return;
        }
        write.phase = "undone";
        release();
        this.#reopen(wasOpen);
      },
    });
    void (async () => {
      try {
        const answers = await Promise.all(
          tree.map((c) =>
            this.#d.sessions.checkouts(c.hostId, c.sessionId).then(
              (a): CheckoutAnswer => ({ hostId: c.hostId, checkouts: isObj(a) && Array.isArray(a.checkouts) ? checkoutRecords(a.checkouts) : null }),
              (): CheckoutAnswer => ({ hostId: c.hostId, checkouts: null }),
            ),
          ),
        );
        if (write.phase === "undone") return;
        const work = pendingWork(answers);
        if (!hasPendingWork(work)) {
          write.phase = "written";
          await this.#writeTree(tree, true);
          release();
          return;
        }
        this.#d.dismiss(noticeId);
        const prompt: ArchivePrompt = { ...work, id: ++this.#promptIds, hostId: host, sessionId: session, tree, wasOpen, release };
        this.store.setState((s) => ({ prompts: [...s.prompts, prompt] }));
      } finally {
        this.#archiving.delete(k);
      }
    })();
  }

  archivePrompt(): ArchivePrompt | null {
    return shownPrompt(this.store.getState());
  }

  #takePrompt(): ArchivePrompt | null {
    const p = this.archivePrompt();
    if (p) this.store.setState((s) => ({ prompts: s.prompts.filter((q) => q !== p) }));
    return p;
  }

  confirmArchive(): void {
    const p = this.#takePrompt();
    if (!p) return;
    void this.#writeTree(p.tree, true).then(() => p.release());
    this.#archivedNotice(p.tree, p.wasOpen);
  }

  cancelArchive(): void {
    const p = this.#takePrompt();
    if (!p) return;
    p.release();
    this.#reopen(p.wasOpen);
  }

  async restoreConversation(host: string, session: string): Promise<boolean> {
    if (this.#d.offline(host)) {
      this.#d.errorNotice(offlineText("restore a chat"));
      return false;
    }
    return this.#write({ hostId: host, sessionId: session }, false);
  }

  openArchivedConversation(host: string, session: string): void {
    if (!this.#d.offline(host)) void this.#write({ hostId: host, sessionId: session }, false);
    this.#d.openChat(host, session);
  }

  archiveProject(host: string, path: string): void {
    if (this.#d.offline(host)) {
      this.#d.errorNotice(offlineText("archive a project"));
      return;
    }
    const chats = this.#d.fleetRows().filter((r) => r.hostId === host && r.workspacePath === path);
    const open = this.#d.open();
    const wasOpen = open && chats.some((c) => c.hostId === open.hostId && c.sessionId === open.sessionId) ? open : null;
    const away = this.#moveAwayPlan(chats);
    const id = this.#d.notice(`Archived ${this.#d.projectName(host, path)}`, {
      label: "Undo",
      onClick: () => {
        void this.restoreProject(host, path).then((ok) => {
          if (ok) this.#reopen(wasOpen);
        });
      },
    });
    this.#d.writeProjectHidden(host, path, true).catch((err: unknown) => {
      this.#d.dismiss(id);
      this.#d.errorNotice(`Couldn’t archive: ${this.#d.errorText(err)}`);
    });
    this.#go(away);
  }

  async restoreProject(host: string, path: string): Promise<boolean> {
    if (this.#d.offline(host)) {
      this.#d.errorNotice(offlineText("restore a project"));
      return false;
    }
    try {
      await this.#d.writeProjectHidden(host, path, false);
      return true;
    } catch (err) {
      this.#d.errorNotice(`Couldn’t restore: ${this.#d.errorText(err)}`);
      return false;
    }
  }

  /** Forks a chat; a second call while one runs answers the same promise. */
  fork(host: string, session: string): Promise<Json & { id: string }> {
    const k = key(host, session);
    const running = this.#forks.get(k);
    if (running) return running;
    const p = (async () => {
      try {
        const created = (await this.#d.sessions.fork(host, session)) as Json & { id: string };
        this.#d.putSession(host, created);
        this.#d.notice("Forked into a new chat");
        return created;
      } finally {
        this.#forks.delete(k);
      }
    })();
    this.#forks.set(k, p);
    return p;
  }

  forking(host: string, session: string): boolean {
    return this.#forks.has(key(host, session));
  }
}
