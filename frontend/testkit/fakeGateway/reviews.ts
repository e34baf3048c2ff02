// A scripted project's worktrees and reviews: `worktree.list` per project, creating, removing
// and merging worktrees, a chat's review diff with its change mark, review comments kept in
// memory, sending a review, and another agent asked to review.
import type { FakeBridge } from "../fakeBridge";
import type { ChatsScenario } from "./chats";

export interface ReviewsScenario {
  /** `worktree.list` entries per project path. */
  worktrees: Record<string, Array<Record<string, unknown>>>;
  /** The change mark `review.diff` answers (default 7). */
  reviewedSeq?: number;
  /** What `worktree.merge` answers (default: merged as commit 0123456789abcdef). */
  merge?: Record<string, unknown>;
  /** Comments already made, per chat. */
  comments?: Array<Record<string, unknown>>;
  /** `review.send` answers `steered`. */
  steered?: boolean;
  /** Agents the machine offers for a review (`collab.agents`, local and installed). */
  agents?: Array<{ agent_id: string; display_name: string }>;
  /** The machine's review queue (`review.queue` sessions). */
  queue?: Array<Record<string, unknown>>;
  /** `review.list` answers per chat. */
  reviews?: Record<string, Record<string, unknown>>;
}

export function installReviews(bridge: FakeBridge, s: ReviewsScenario, chats: ChatsScenario | undefined): void {
  const g = bridge.gateway;
  let n = 0;
  const comments = [...(s.comments ?? [])];
  g.on("*", "worktree.list", (p) => ({ worktrees: (s.worktrees[String(p.workspace_path)] ?? []).map((w) => ({ ...w })) }));
  g.on("*", "worktree.create", (p) => {
    const repo = String(p.workspace_path);
    const branch = String(p.branch);
    const w = { id: `w${++n}`, path: `${repo}/.worktrees/${branch}`, branch, base_ref: typeof p.base_ref === "string" ? p.base_ref : "main", status: "" };
    (s.worktrees[repo] ??= []).push(w);
    return { worktree: w };
  });
  g.on("*", "worktree.remove", (p) => {
    for (const repo of Object.keys(s.worktrees)) s.worktrees[repo] = (s.worktrees[repo] ?? []).filter((w) => w.path !== p.path);
    const cleanup = chats?.worktrees;
    if (cleanup) {
      cleanup.hidden = cleanup.hidden.filter((x) => x.path !== p.path);
      cleanup.unattached = cleanup.unattached.filter((x) => x.path !== p.path);
    }
    return null;
  });
  g.on("*", "worktree.merge", () => ({ outcome: s.merge ?? { type: "merged", commit: "0123456789abcdef" } }));
  g.on("*", "review.diff", (p) => ({ files: chats?.diffs?.[String(p.worktree_path)] ?? [], reviewed_seq: s.reviewedSeq ?? 7 }));
  const queue = s.queue ?? [];
  g.on("*", "session.set_reviewed", (p) => {
    for (const e of queue) if (e.session_id === p.session_id) e.reviewed_seq = p.seq;
    return {};
  });
  g.on("*", "review.queue", () => ({ sessions: queue.map((e) => ({ ...e })) }));
  g.on("*", "review.list", (p) => s.reviews?.[String(p.session_id)] ?? { reviews: [] });
  g.on("*", "review.forward", (p) => ({ origin_session_id: `origin-of-${String(p.session_id)}` }));
  g.on("*", "review.comment_list", (p) => ({ comments: comments.filter((c) => c.session_id === p.session_id) }));
  g.on("*", "review.comment_add", (p) => {
    const c = { ...p, id: `c${++n}`, created_at_ms: 1_700_000_000_000 };
    comments.push(c);
    return { comment: c };
  });
  g.on("*", "review.comment_delete", (p) => {
    const at = comments.findIndex((c) => c.id === p.comment_id);
    if (at < 0) throw { type: "rpc", code: -32001, message: "no such comment" };
    comments.splice(at, 1);
    return null;
  });
  g.on("*", "review.send", () => ({ steered: s.steered ?? false }));
  g.on("*", "collab.agents", () => ({ agents: (s.agents ?? []).map((a) => ({ ...a, local: true, installed: true })) }));
  g.on("*", "review.dispatch", () => ({ session_id: `review-${++n}` }));
}
