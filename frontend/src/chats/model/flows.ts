// Archiving, restoring and deleting chats, decided without side effects: a chat's tree of
// sub-chats, the work archiving would leave behind, the texts of the notices and prompts,
// and which chat to show when the open one leaves.
import { onOwnBase, type Checkout } from "./checkouts";
import { parentsInList, type ForkRow } from "./forks";

export interface ChatRef {
  hostId: string;
  sessionId: string;
}

/**
 * The chat and every chat descended from it among the rows (the chats the sidebar lists, so a
 * sub-chat archived before stays archived), on any machine, breadth first, each once.
 */
export function chatTree<R extends ForkRow>(rows: readonly R[], root: ChatRef): ChatRef[] {
  const kids = new Map<R, R[]>();
  for (const [child, parent] of parentsInList(rows)) kids.set(parent, [...(kids.get(parent) ?? []), child]);
  const out: ChatRef[] = [{ hostId: root.hostId, sessionId: root.sessionId }];
  const start = rows.find((r) => r.hostId === root.hostId && r.sessionId === root.sessionId);
  const queue: R[] = start ? [start] : [];
  const seen = new Set<R>(queue);
  for (let i = 0; i < queue.length; i += 1) {
    for (const c of kids.get(queue[i]!) ?? []) {
      if (seen.has(c)) continue;
      seen.add(c);
      queue.push(c);
      out.push({ hostId: c.hostId, sessionId: c.sessionId });
    }
  }
  return out;
}

export type { Checkout } from "./checkouts";

export interface PendingWork {
  unmerged: Checkout[];
  dirty: Checkout[];
  unchecked: boolean;
}

/** The checkouts of one chat of a tree, or null when they could not be read. */
export interface CheckoutAnswer {
  hostId: string;
  checkouts: readonly Checkout[] | null;
}

/** What archiving a tree would leave behind; a checkout shared by two chats counts once. */
export function pendingWork(answers: readonly CheckoutAnswer[]): PendingWork {
  const unmerged = new Map<string, Checkout>();
  const dirty = new Map<string, Checkout>();
  let unchecked = false;
  for (const a of answers) {
    if (a.checkouts === null) {
      unchecked = true;
      continue;
    }
    for (const c of a.checkouts) {
      const key = `${a.hostId}\u0000${c.checkout}`;
      if (!onOwnBase(c) && c.landed === "open" && c.ahead > 0 && !unmerged.has(key)) unmerged.set(key, c);
      if (c.is_worktree && c.dirty && !dirty.has(key)) dirty.set(key, c);
    }
  }
  return { unmerged: [...unmerged.values()], dirty: [...dirty.values()], unchecked };
}

export const hasPendingWork = (w: PendingWork): boolean => w.unmerged.length > 0 || w.dirty.length > 0 || w.unchecked;

export function archivedNotice(treeSize: number): string {
  const subs = treeSize - 1;
  return subs <= 0 ? "Chat archived" : `Chat and ${subs} sub-chat${subs > 1 ? "s" : ""} archived`;
}

const shortName = (c: Checkout): string => c.branch ?? c.head.slice(0, 7);
const commits = (n: number) => `${n} commit${n === 1 ? "" : "s"}`;

interface PromptLine {
  text: string;
  /** Hover text: the checkout paths the line names, or the saved-branch hint. */
  title?: string;
}

interface PromptTexts {
  title: string;
  lines: PromptLine[];
}

export function archivePromptTexts(w: PendingWork): PromptTexts {
  const onlyUnchecked = w.unmerged.length === 0 && w.dirty.length === 0;
  if (onlyUnchecked) {
    return {
      title: "Archive without checking branches?",
      lines: [{ text: "Couldn’t read this chat’s branches, so pending work may go unseen. Archiving removes the worktree; branches are kept." }],
    };
  }
  const lines: PromptLine[] = [];
  if (w.dirty.length > 0) {
    lines.push({
      text: `${w.dirty.map(shortName).join(", ")}${w.dirty.length === 1 ? " has" : " have"} uncommitted changes.`,
      title: w.dirty.map((c) => c.checkout).join("\n"),
    });
  }
  if (w.unmerged.length === 1) {
    const c = w.unmerged[0]!;
    lines.push({ text: `${shortName(c)} has ${commits(c.ahead)} not in ${c.base_ref ?? "its base"} yet.`, title: c.checkout });
  } else if (w.unmerged.length > 1) {
    lines.push({
      text: `Unmerged commits on ${w.unmerged.map((c) => `${shortName(c)} (${commits(c.ahead)})`).join(", ")}.`,
      title: w.unmerged.map((c) => c.checkout).join("\n"),
    });
  }
  const dirty = w.dirty.length > 0;
  lines.push({
    text: `Archiving removes the worktree; branches are kept${dirty ? ", uncommitted changes saved" : ""}.`,
    ...(dirty ? { title: "On a palvenor/uncommitted-… branch" } : {}),
  });
  return { title: dirty ? "Archive with uncommitted changes?" : "Archive with unmerged commits?", lines };
}

export const deleteTitle = (title: string): string => `Delete “${title.trim() === "" ? "New chat" : title}”?`;
export const deleteBody = "The chat and its history are removed from the machine permanently. This can’t be undone.";

interface PlacedRow extends ChatRef {
  workspacePath: string;
}

/**
 * Where the page goes when chats leave while one of them is open: the next chat of the same
 * machine and project that stays, else the nearest one before it; null for the new-chat view.
 */
export function moveAwayTarget(order: readonly PlacedRow[], open: ChatRef, leaving: readonly ChatRef[]): ChatRef | null {
  const gone = new Set(leaving.map((c) => `${c.hostId}\u0000${c.sessionId}`));
  const at = order.findIndex((r) => r.hostId === open.hostId && r.sessionId === open.sessionId);
  if (at < 0) return null;
  const project = order[at]!.workspacePath;
  const fits = (r: PlacedRow) => r.hostId === open.hostId && r.workspacePath === project && !gone.has(`${r.hostId}\u0000${r.sessionId}`);
  for (let i = at + 1; i < order.length; i += 1) if (fits(order[i]!)) return { hostId: order[i]!.hostId, sessionId: order[i]!.sessionId };
  for (let i = at - 1; i >= 0; i -= 1) if (fits(order[i]!)) return { hostId: order[i]!.hostId, sessionId: order[i]!.sessionId };
  return null;
}

export const offlineText = (what: "archive a chat" | "restore a chat" | "archive a project" | "restore a project"): string =>
  `Can’t ${what} while its machine is offline`;
