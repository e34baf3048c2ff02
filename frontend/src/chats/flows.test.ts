import { describe, expect, it } from "vitest";
import { sessionCalls } from "../gateway/api/sessions";
import { ChatFlows, type FlowDeps } from "./flows";
import type { ChatRow } from "./model/fleet";
import { archivePromptTexts, moveAwayTarget, pendingWork, type ChatRef } from "./model/flows";
import { checkoutRecords } from "../gateway/api/worktrees";

const readCheckouts = (answer: { checkouts: unknown[] }) => checkoutRecords(answer.checkouts);
import type { Json } from "./model/json";

const row = (sessionId: string, o: Partial<ChatRow> = {}): ChatRow =>
  ({ hostId: "h", sessionId, workspacePath: "/p", parent: null, lastSeq: 3, hiddenAtMs: null, title: sessionId, ...o }) as ChatRow;

interface Deferred {
  resolve(v: unknown): void;
  reject(e: unknown): void;
}

/** A fake page around the flows: gateway calls wait until the test answers them. The sidebar
 * shows the rows (or the given order) without archived or held chats. */
function page(rows: ChatRow[], open: ChatRef | null = null, order: ChatRow[] = rows) {
  const sent: Array<{ host: string; method: string; params: Json; answer: Deferred }> = [];
  const log: string[] = [];
  const holds = new Map<string, boolean>();
  const state = { open, offline: false };
  const actions: Array<() => void> = [];
  const call = (method: string, params: Json, host = "h") =>
    new Promise<unknown>((resolve, reject) => sent.push({ host, method, params, answer: { resolve, reject } }));
  const deps: FlowDeps = {
    rows: () => rows,
    fleetRows: () => rows.filter((r) => r.hiddenAtMs === null),
    sidebarOrder: () => order.filter((r) => r.hiddenAtMs === null && holds.get(r.sessionId) !== true),
    sessions: sessionCalls((h, method, params) => call(method, params as Json, h)),
    offline: () => state.offline,
    holdArchived: (_h, s, archived) => {
      holds.set(s, archived);
      return () => holds.delete(s);
    },
    writeHidden: (h, s, hidden) => call("session.set_hidden", { session_id: s, hidden }, h).then(() => {}),
    writeProjectHidden: (_h, path, hidden) => call("workspace.set_hidden", { path, hidden }).then(() => {}),
    projectName: (_h, p) => p.slice(1),
    markDeleted: (_h, s) => log.push(`deleted ${s}`),
    forgetTranscript: (_h, s) => log.push(`forget ${s}`),
    historyForget: (_h, s) => {
      log.push(`history ${s}`);
      return Promise.resolve();
    },
    putSession: (_h, s) => log.push(`put ${s.id}`),
    markRead: (_h, s, seq) => log.push(`read ${s} ${seq}`),
    open: () => state.open,
    openChat: (hostId, sessionId) => {
      state.open = { hostId, sessionId };
      log.push(`open ${sessionId}`);
    },
    openNew: () => {
      state.open = null;
      log.push("open new");
    },
    notice: (text, action) => {
      log.push(`notice ${text}`);
      if (action) actions.push(action.onClick);
      return `n${actions.length}`;
    },
    errorNotice: (text) => log.push(`error ${text}`),
    dismiss: (id) => log.push(`dismiss ${id}`),
    errorText: (e) => String(e),
  };
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const answerAll = async (method: string, value: (p: Json) => unknown) => {
    for (const s of sent.filter((c) => c.method === method)) s.answer.resolve(value(s.params));
    await settle();
  };
  return { flows: new ChatFlows(deps), sent, log, holds, state, actions, answerAll, settle, of: (m: string) => sent.filter((s) => s.method === m) };
}

const clean = { checkouts: [{ checkout: "/p", branch: "main", base_ref: "origin/main", landed: "open", ahead: 4, is_worktree: false, dirty: false }] };
const dirty = { checkouts: [{ checkout: "/wt/a", branch: "feat", head: "abcdef123", base_ref: "main", landed: "open", ahead: 0, is_worktree: true, dirty: true }] };

describe("archiving a chat", () => {
  const tree = [row("a"), row("b", { parent: { session_id: "a" } }), row("c", { parent: { session_id: "b" } }), row("x"), row("d", { parent: { session_id: "z" } })];

  it("archives the chat with its sub-chats, and Undo restores all and reopens the open one", async () => {
    const p = page(tree, { hostId: "h", sessionId: "b" });
    p.flows.archiveConversation("h", "a");
    expect([...p.holds]).toEqual([["a", true], ["b", true], ["c", true]]);
    expect(p.log).toEqual(["open x", "notice Chat and 2 sub-chats archived"]);
    expect(p.of("session.checkouts").map((s) => s.params.session_id)).toEqual(["a", "b", "c"]);
    await p.answerAll("session.checkouts", () => clean);
    expect(p.of("session.set_hidden").map((s) => [s.params.session_id, s.params.hidden])).toEqual([["a", true], ["b", true], ["c", true]]);
    await p.answerAll("session.set_hidden", () => null);
    expect(p.holds.size).toBe(0);
    p.actions[0]!();
    expect(p.of("session.set_hidden").slice(3).map((s) => [s.params.session_id, s.params.hidden])).toEqual([["a", false], ["b", false], ["c", false]]);
    await p.answerAll("session.set_hidden", () => null);
    await p.settle();
    expect(p.log.at(-1)).toBe("open b");
  });

  it("leaves a sub-chat archived before alone, and takes the sub-chats on other machines", async () => {
    const rows = [
      row("a"), row("b", { parent: { session_id: "a" }, hiddenAtMs: 5 }), row("c", { parent: { session_id: "a" }, hostId: "h2" }),
      row("d", { parent: { session_id: "c" }, hostId: "h2" }),
    ];
    const p = page(rows);
    p.flows.archiveConversation("h", "a");
    expect(p.log).toEqual(["notice Chat and 2 sub-chats archived"]);
    expect(p.of("session.checkouts").map((s) => [s.host, s.params.session_id])).toEqual([["h", "a"], ["h2", "c"], ["h2", "d"]]);
    await p.answerAll("session.checkouts", () => clean);
    await p.answerAll("session.set_hidden", () => null);
    p.actions[0]!();
    const written = p.of("session.set_hidden").map((s) => `${s.host} ${String(s.params.session_id)} ${String(s.params.hidden)}`);
    expect(written).toEqual(["h a true", "h2 c true", "h2 d true", "h a false", "h2 c false", "h2 d false"]);
  });

  it("counts a checkout path once per machine, not across machines", async () => {
    const p = page([row("a"), row("c", { parent: { session_id: "a" }, hostId: "h2" })]);
    p.flows.archiveConversation("h", "a");
    await p.answerAll("session.checkouts", () => dirty);
    expect(p.flows.archivePrompt()?.dirty).toHaveLength(2);
  });

  it.each<{ name: string; order: string[]; open: string; next: string }>([
    { name: "skips an archived chat listed between", order: ["a", "z", "b"], open: "a", next: "b" },
    { name: "walks the sidebar's order, not the list's", order: ["b", "a", "c"], open: "a", next: "c" },
    { name: "falls back to the chat above", order: ["b", "c", "a"], open: "a", next: "c" },
  ])("moving away $name", ({ order, open, next }) => {
    const all = [row("a"), row("z", { hiddenAtMs: 5 }), row("b"), row("c")];
    const byId = new Map(all.map((r) => [r.sessionId, r]));
    const p = page(all, { hostId: "h", sessionId: open }, order.map((id) => byId.get(id)!));
    p.flows.archiveConversation("h", open);
    expect(p.log[0]).toBe(`open ${next}`);
  });

  it("an Undo before the branch check answers writes nothing", async () => {
    const p = page(tree, { hostId: "h", sessionId: "a" });
    p.flows.archiveConversation("h", "a");
    p.flows.archiveConversation("h", "a");
    expect(p.of("session.checkouts")).toHaveLength(3);
    p.actions[0]!();
    expect(p.holds.size).toBe(0);
    expect(p.log.at(-1)).toBe("open a");
    await p.answerAll("session.checkouts", () => clean);
    expect(p.of("session.set_hidden")).toEqual([]);
  });

  it("asks before archiving uncommitted changes; Cancel brings the chat back", async () => {
    const p = page([row("a")], { hostId: "h", sessionId: "a" });
    p.flows.archiveConversation("h", "a");
    expect(p.log).toEqual(["open new", "notice Chat archived"]);
    await p.answerAll("session.checkouts", () => dirty);
    const prompt = p.flows.archivePrompt();
    expect(prompt && archivePromptTexts(prompt).title).toBe("Archive with uncommitted changes?");
    expect(p.log).toContain("dismiss n1");
    expect(p.of("session.set_hidden")).toEqual([]);
    p.flows.cancelArchive();
    expect(p.flows.archivePrompt()).toBeNull();
    expect(p.holds.size).toBe(0);
    expect(p.log.at(-1)).toBe("open a");
  });

  it("a checkout list that cannot be read asks, and confirming archives", async () => {
    const p = page([row("a")]);
    p.flows.archiveConversation("h", "a");
    for (const s of p.of("session.checkouts")) s.answer.reject("boom");
    await p.settle();
    const prompt = p.flows.archivePrompt()!;
    expect(archivePromptTexts(prompt).title).toBe("Archive without checking branches?");
    p.flows.confirmArchive();
    expect(p.of("session.set_hidden").map((s) => s.params)).toEqual([{ session_id: "a", hidden: true }]);
    expect(p.log.at(-1)).toBe("notice Chat archived");
    await p.answerAll("session.set_hidden", () => null);
    expect(p.holds.size).toBe(0);
  });

  it("refuses while the machine is offline", () => {
    const p = page([row("a")]);
    p.state.offline = true;
    p.flows.archiveConversation("h", "a");
    expect(p.log).toEqual(["error Can’t archive a chat while its machine is offline"]);
    expect(p.sent).toEqual([]);
  });

  it("a refused write shows the error and brings the chat back", async () => {
    const p = page([row("a")]);
    const restored = p.flows.restoreConversation("h", "a");
    p.of("session.set_hidden")[0]!.answer.reject("nope");
    expect(await restored).toBe(false);
    expect(p.log).toEqual(["error Couldn’t restore: nope"]);
    expect(p.holds.size).toBe(0);
  });
});

describe("deleting, projects and forks", () => {
  const rows = [row("a"), row("q", { workspacePath: "/other" }), row("b"), row("c")];

  it.each<{ open: string; gone: string[]; next: string | null }>([
    { open: "b", gone: ["b"], next: "c" },
    { open: "c", gone: ["c"], next: "b" },
    { open: "a", gone: ["a", "b", "c"], next: null },
  ])("leaving $open goes to $next", ({ open, gone, next }) => {
    const t = moveAwayTarget(rows, { hostId: "h", sessionId: open }, gone.map((s) => ({ hostId: "h", sessionId: s })));
    expect(t?.sessionId ?? null).toBe(next);
  });

  it("deletes, forgets the chat everywhere and leaves it; a refusal goes back to the caller", async () => {
    const p = page(rows, { hostId: "h", sessionId: "b" });
    const done = p.flows.deleteConversation("h", "b");
    p.of("session.delete")[0]!.answer.resolve(null);
    await done;
    expect(p.log).toEqual(["notice Chat deleted", "open c", "deleted b", "forget b", "history b"]);
    const refused = p.flows.deleteConversation("h", "c");
    p.of("session.delete")[1]!.answer.reject("locked");
    await expect(refused).rejects.toBe("locked");
  });

  it("archives a project and leaves its open chat; Undo restores it", async () => {
    const p = page(rows, { hostId: "h", sessionId: "a" });
    p.flows.archiveProject("h", "/p");
    expect(p.log).toEqual(["notice Archived p", "open new"]);
    p.of("workspace.set_hidden")[0]!.answer.resolve(null);
    p.actions[0]!();
    expect(p.of("workspace.set_hidden")[1]!.params).toEqual({ path: "/p", hidden: false });
    p.of("workspace.set_hidden")[1]!.answer.resolve(null);
    await p.settle();
    expect(p.log.at(-1)).toBe("open a");
  });

  it("two quick forks send one request", async () => {
    const p = page(rows);
    const one = p.flows.fork("h", "a");
    const two = p.flows.fork("h", "a");
    expect(p.of("session.fork")).toHaveLength(1);
    p.of("session.fork")[0]!.answer.resolve({ session: { id: "f1" } });
    expect(await one).toEqual({ id: "f1" });
    expect(await two).toEqual({ id: "f1" });
    expect(p.log).toEqual(["put f1", "notice Forked into a new chat"]);
    void p.flows.fork("h", "a");
    expect(p.of("session.fork")).toHaveLength(2);
  });
});

describe("pending work", () => {
  const co = (o: Json) => readCheckouts({ checkouts: [{ checkout: "/c", branch: "feat", head: "0123456789", base_ref: "main", landed: "open", ahead: 2, ...o }] });

  it.each<{ name: string; checkouts: Json; unmerged: number; dirty: number }>([
    { name: "ahead of its base", checkouts: {}, unmerged: 1, dirty: 0 },
    { name: "on its base branch however far ahead", checkouts: { branch: "main", base_ref: "origin/main", ahead: 40 }, unmerged: 0, dirty: 0 },
    { name: "merged", checkouts: { landed: "merged" }, unmerged: 0, dirty: 0 },
    { name: "a dirty plain checkout", checkouts: { ahead: 0, dirty: true }, unmerged: 0, dirty: 0 },
    { name: "a dirty worktree", checkouts: { ahead: 0, dirty: true, is_worktree: true }, unmerged: 0, dirty: 1 },
  ])("$name", ({ checkouts, unmerged, dirty }) => {
    const w = pendingWork([{ hostId: "h", checkouts: co(checkouts) }, { hostId: "h", checkouts: co(checkouts) }]);
    expect([w.unmerged.length, w.dirty.length, w.unchecked]).toEqual([unmerged, dirty, false]);
  });

  it("words the prompt", () => {
    const one = co({ ahead: 1 });
    expect(archivePromptTexts(pendingWork([{ hostId: "h", checkouts: one }])).lines.map((l) => l.text)).toEqual([
      "feat has 1 commit not in main yet.", "Archiving removes the worktree; branches are kept.",
    ]);
    const two = readCheckouts({ checkouts: [
      { checkout: "/a", branch: null, head: "0123456789", base_ref: "main", landed: "open", ahead: 3, is_worktree: true, dirty: true },
      { checkout: "/b", branch: "x", head: "f", base_ref: "main", landed: "open", ahead: 1, is_worktree: true, dirty: true },
    ] });
    const t = archivePromptTexts(pendingWork([{ hostId: "h", checkouts: two }]));
    expect(t.title).toBe("Archive with uncommitted changes?");
    expect(t.lines.map((l) => l.text)).toEqual([
      "0123456, x have uncommitted changes.",
      "Unmerged commits on 0123456 (3 commits), x (1 commit).",
      "Archiving removes the worktree; branches are kept, uncommitted changes saved.",
    ]);
  });
});
