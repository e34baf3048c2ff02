// A scripted chat side: sessions with their items, full attaches answered by a snapshot, older
// pages, an echo agent that streams a prompt back word by word (one word per `step()` call, so
// that the test decides when the answer moves on) and, when asked to, first waits for the user to
// approve a command; forks, projects, and the archive writes and checks applied to the records
// in memory.
import { Rejection, type FakeBridge } from "../fakeBridge";

export interface FakeChat {
  id: string;
  title?: string;
  state?: string;
  /** Snapshot items ({item_id, payload, ...}); the newest `tail` of them go into the snapshot. */
  items?: unknown[];
  approvalMode?: "ask" | "auto";
  capabilities?: Record<string, unknown>;
  /** The machine the chat lives on (default: every machine lists it). */
  host?: string;
  /** Further session record fields (workspace_path, hidden_at, times, agent_info, ...). */
  fields?: Record<string, unknown>;
  /** Approval requests waiting in the chat (the snapshot's `pending`). */
  pending?: unknown[];
  /** Messages to and from other chats (the snapshot's `messages`: {message, at_ms, after_items}). */
  messages?: unknown[];
}

export interface ChatsScenario {
  chats: FakeChat[];
  /** How many of the newest items the snapshot carries (the rest are paged in). */
  tail?: number;
  /** Workspace files that `fs.search` finds (by a case-insensitive part of the path). */
  files?: string[];
  /** Stream echo answers on their own, one word per this many ms (default: only on `step()`). */
  paceMs?: number;
  /** `workspace.list` entries per host id. */
  workspaces?: Record<string, Array<Record<string, unknown>>>;
  /** `session.checkouts` answers per session id (default: none). */
  checkouts?: Record<string, unknown[]>;
  /** `worktree.diff` files per checkout path (a path without an entry is not a git checkout). */
  diffs?: Record<string, unknown[]>;
  /** The echo agent asks to run `echo` + the prompt and answers only once that is approved. */
  askFirst?: boolean;
  /** Worktrees of archived chats (`worktree.hidden`) and those no chat uses (`worktree.unattached`), for every project. */
  worktrees?: { hidden: Array<{ path: string }>; unattached: Array<{ path: string }> };
  /** Editors the native side reports; opening asks for the SSH hosts until they are added. */
  editors?: Array<{ id: string; name: string; installed: boolean }>;
  /** What `collab.message_status` answers per message id (default: delivered). */
  receipts?: Record<string, Record<string, unknown>>;
}

export interface FakeChats {
  /** Sends the next queued event of the running echo turns; false when none is queued. */
  step(): boolean;
  /** Sends every queued event. */
  flush(): void;
}

export function installChats(bridge: FakeBridge, s: ChatsScenario): FakeChats {
  const subs = new Map<string, { host: string; session: string }>();
  const seqs = new Map<string, number>();
  const queue: Array<() => void> = [];
  const tail = s.tail ?? 300;
  let itemCounter = 0;
  /** Approval requests the echo agent waits on: what it does once answered. */
  const waiting = new Map<string, { host: string; session: string; then: () => void }>();
  const record = (c: FakeChat): Record<string, unknown> => ({
    id: c.id,
    title: c.title ?? "",
    state: c.state ?? "idle",
    workspace_path: "/work/demo",
    agent_info: { id: "echo", display_name: "Echo" },
    approval_mode: c.approvalMode ?? "auto",
    ...c.fields,
  });
  const chatOf = (id: unknown) => s.chats.find((c) => c.id === id);
  const onHost = (host: string) => s.chats.filter((c) => c.host === undefined || c.host === host);
  const stamp = (r: Record<string, unknown>, field: string, on: unknown) => {
    if (on === true) r[field] = Date.now();
    else delete r[field];
  };

  const push = (host: string, session: string, payload: Record<string, unknown>) => {
    const seq = (seqs.get(session) ?? 0) + 1;
    seqs.set(session, seq);
    const items = [];
    for (const [id, sub] of subs) {
      if (sub.host === host && sub.session === session) {
        items.push({ host_id: host, method: "event", params: { subscription_id: id, seq, event: { seq, at_ms: Date.now(), payload } } });
      }
    }
    if (items.length > 0) bridge.pushGatewayBatch(items);
  };

  const drain = () => {
    if (s.paceMs === undefined) return;
    const next = queue.shift();
    if (!next) return;
    next();
    setTimeout(drain, s.paceMs);
  };

  if (s.editors) {
    let sshAdded = false;
    bridge.handle("editor_list", () => s.editors);
    bridge.handle("editor_ssh_status", () => ({ supported: true, include_present: sshAdded }));
    bridge.handle("editor_ssh_install", () => {
      sshAdded = true;
      return null;
    });
    bridge.handle("editor_open", () => {
      if (!sshAdded) throw new Rejection({ kind: "needs_ssh_config", message: "The machine is not an SSH host yet." });
      return null;
    });
  }

  bridge.gateway.on("*", "session.list", (p, host) => ({
    sessions: onHost(host)
      .map(record)
      .filter((r) => p.include_hidden === true || (r.hidden_at === undefined && r.workspace_hidden_at === undefined)),
    list_version: 1,
  }));
  bridge.gateway.on("*", "workspace.list", (_p, host) => ({ workspaces: (s.workspaces?.[host] ?? []).map((w) => ({ ...w })) }));
  bridge.gateway.on("*", "session.set_hidden", (p) => {
    const c = chatOf(p.session_id);
    if (!c) throw { type: "rpc", code: -32001, message: "no such session" };
    stamp((c.fields ??= {}), "hidden_at", p.hidden);
    return {};
  });
  bridge.gateway.on("*", "session.set_pinned", (p) => {
    const c = chatOf(p.session_id);
    if (!c) throw { type: "rpc", code: -32001, message: "no such session" };
    stamp((c.fields ??= {}), "pinned_at", p.pinned);
    return {};
  });
  bridge.gateway.on("*", "workspace.set_hidden", (p, host) => {
    for (const c of onHost(host)) if (record(c).workspace_path === p.path) stamp((c.fields ??= {}), "workspace_hidden_at", p.hidden);
    for (const w of s.workspaces?.[host] ?? []) if (w.path === p.path) stamp(w, "hidden_at", p.hidden);
    return {};
  });
  bridge.gateway.on("*", "session.checkouts", (p) => ({ checkouts: s.checkouts?.[String(p.session_id)] ?? [] }));
  bridge.gateway.on("*", "session.set_last_seen", () => ({}));
  bridge.gateway.on("*", "session.get", (p) => {
    const c = chatOf(p.session_id);
    if (!c) throw { type: "rpc", code: -32001, message: "no such session" };
    return { session: record(c) };
  });
  bridge.gateway.on("*", "capabilities.get", (p) => ({ capabilities: chatOf(p.session_id)?.capabilities ?? { steer: false } }));
  bridge.gateway.on("*", "session.detach", (p) => {
    subs.delete(String(p.subscription_id));
    return null;
  });
  bridge.gateway.on("*", "session.attach", (p, host) => {
    const id = String(p.subscription_id);
    const c = chatOf(p.session_id);
    if (!c) throw { type: "rpc", code: -32001, message: "no such session" };
    subs.set(id, { host, session: c.id });
    if (p.level === "full") {
      const all = c.items ?? [];
      const items = all.slice(Math.max(0, all.length - tail));
      setTimeout(() => {
        bridge.pushGatewayBatch([
          {
            host_id: host,
            method: "snapshot",
            params: {
              subscription_id: id,
              event_seq: seqs.get(c.id) ?? 0,
              session: { items, items_before: all.length - items.length, pending: c.pending ?? [], messages: c.messages ?? [], meta: { ...c.fields, state: c.state ?? "idle", title: c.title ?? "" } },
            },
          },
        ]);
      }, 0);
    }
    return { subscription_id: id };
  });
  bridge.gateway.on("*", "session.items", (p) => {
    const all = chatOf(p.session_id)?.items ?? [];
    const before = Number(p.before);
    const start = Math.max(0, before - Number(p.max_items ?? 300));
    return { before, start, items: all.slice(start, before), messages: [] };
  });
  bridge.gateway.on("*", "session.set_approval_mode", (p) => {
    const c = chatOf(p.session_id);
    if (c) c.approvalMode = p.mode === "ask" ? "ask" : "auto";
    return null;
  });
  bridge.gateway.on("*", "session.interrupt", () => null);
  // Takes the chat back to before a turn: its items from that turn on are dropped.
  bridge.gateway.on("*", "session.rewind", (p) => {
    const chat = chatOf(p.session_id);
    const items = (chat?.items ?? []) as Array<{ turn_id?: unknown }>;
    const at = items.findIndex((i) => i.turn_id === p.to);
    if (!chat || at < 0) return { removed_items: 0 };
    chat.items = items.slice(0, at);
    return { removed_items: items.length - at };
  });
  bridge.gateway.on("*", "fs.search", (p) => {
    const q = String(p.query ?? "").toLowerCase();
    const files = (s.files ?? []).filter((f) => f.toLowerCase().includes(q)).map((path) => ({ path, name: path.split("/").pop(), workspace_path: "/work/demo" }));
    return { files, truncated: false, workspace_path: "/work/demo" };
  });
  bridge.gateway.on("*", "collab.transcript", (p) => {
    const c = chatOf(p.session_id);
    if (!c) throw { type: "rpc", code: -32001, message: "no such session" };
    return { handle: `m1/${c.id}`, session_id: c.id, title: c.title ?? "", agent_id: "echo", machine_name: "This machine", text: `[Chat ${c.title}]\nUser: hi`, fetched_at_ms: 1 };
  });
  // Collaboration: this machine is "m1"; chats are found by a part of their title.
  bridge.gateway.on("*", "collab.whoami", (p) => ({ handle: `m1/${String(p.session_id)}` }));
  bridge.gateway.on("*", "collab.chats", (p, host) => {
    const q = typeof p.query === "string" ? p.query.toLowerCase() : "";
    const chats = onHost(host)
      .filter((c) => c.id !== p.session_id && (c.title ?? "").toLowerCase().includes(q))
      .map((c) => ({ handle: `m1/${c.id}`, session_id: c.id, title: c.title ?? "", agent_id: "echo", machine_name: "This machine", archived: false, accepts_messages: true }));
    return { chats };
  });
  // A sent message shows in the sending chat with its receipt; a request id seen before is the
  // same message again (nothing new is shown), as the gateway keeps it.
  const sentByRequest = new Map<string, Record<string, unknown>>();
  bridge.gateway.on("*", "collab.send", (p, host) => {
    const requestId = typeof p.request_id === "string" ? p.request_id : "";
    const known = sentByRequest.get(requestId);
    if (known) return known;
    const from = chatOf(p.session_id);
    if (!from) throw { type: "rpc", code: -32001, message: "no such session" };
    const to = String(p.to);
    const target = chatOf(to.slice(to.indexOf("/") + 1));
    const message_id = `msg${++itemCounter}`;
    const receipt = { message_id, state: "delivered", request_id: requestId || null };
    if (requestId) sentByRequest.set(requestId, receipt);
    const participant = (handle: string, c: FakeChat | undefined) => ({ handle, title: c?.title ?? "", agent_id: "echo", machine_name: "This machine" });
    push(host, from.id, {
      type: "agent_message", message_id, direction: "out", human: true, text: String(p.text ?? ""), reply_to: p.reply_to ?? null,
      from: participant(`m1/${from.id}`, from), to: participant(to, target), hops: 0, report: false,
    });
    push(host, from.id, { type: "agent_message_delivery", receipt });
    return receipt;
  });
  bridge.gateway.on("*", "collab.message_status", (p) => {
    const id = String(p.message_id);
    return { message_id: id, state: "delivered", ...s.receipts?.[id] };
  });
  bridge.gateway.on("*", "collab.set_reception", (p, host) => {
    push(host, String(p.session_id), { type: "reception_changed", paused: p.paused === true });
    return null;
  });
  bridge.gateway.on("*", "session.set_model", () => null);
  bridge.gateway.on("*", "session.set_title", (p) => {
    const c = chatOf(p.session_id);
    if (c) c.title = String(p.title);
    return null;
  });
  bridge.gateway.on("*", "workspace.set_label", (p, host) => {
    for (const c of onHost(host)) if (record(c).workspace_path === p.path) (c.fields ??= {}).workspace_label = p.label ?? undefined;
    return null;
  });
  bridge.gateway.on("*", "session.delete", (p) => {
    s.chats = s.chats.filter((c) => c.id !== p.session_id);
    return null;
  });
  bridge.gateway.on("*", "session.set_effort", () => null);
  bridge.gateway.on("*", "worktree.diff", (p) => {
    const files = s.diffs?.[String(p.worktree_path)];
    if (files) return { files };
    throw { type: "rpc", code: -32000, message: "not a git checkout" };
  });
  bridge.gateway.on("*", "session.prompt", (p, host) => {
    const c = chatOf(p.session_id);
    if (!c) throw { type: "rpc", code: -32001, message: "no such session" };
    const content = Array.isArray(p.content) ? p.content : [];
    const text = content.map((x) => (typeof x === "object" && x && (x as { type?: unknown }).type === "text" ? String((x as { text?: unknown }).text) : "")).join(" ");
    const turn = `t${++itemCounter}`;
    const user = `u${itemCounter}`;
    const answer = `a${itemCounter}`;
    const session = c.id;
    const words = text.split(/(\s+)/).filter((w) => w !== "");
    const answerSteps = [
      () => push(host, session, { type: "item_started", item_id: answer, turn_id: turn, item: { type: "agent_message", content: [{ type: "text", text: "" }] } }),
      ...words.map((w) => () => push(host, session, { type: "item_delta", item_id: answer, delta: { text: w } })),
      () => {
        push(host, session, { type: "item_completed", item_id: answer, turn_id: turn, item: { type: "agent_message", content: [{ type: "text", text }] } });
        push(host, session, { type: "turn_completed", turn_id: turn });
      },
    ];
    queue.push(() => {
      push(host, session, { type: "turn_started", turn_id: turn });
      push(host, session, { type: "item_completed", item_id: user, turn_id: turn, item: { type: "user_message", content } });
      if (!s.askFirst) answerSteps[0]?.();
    });
    if (s.askFirst) {
      const id = `ap${itemCounter}`;
      queue.push(() => {
        push(host, session, { type: "approval_requested", request: { id, reason: "To answer", subject: { type: "command", argv: ["echo", text], cwd: "/work/demo" } } });
        waiting.set(id, { host, session, then: () => queue.push(...answerSteps) });
      });
    } else {
      queue.push(...answerSteps.slice(1));
    }
    if (s.paceMs !== undefined) setTimeout(drain, 0);
    return { turn_id: turn };
  });
  bridge.gateway.on("*", "approval.respond", (p) => {
    const w = waiting.get(String(p.approval_id));
    if (!w) throw { type: "rpc", code: -32001, message: "no such approval" };
    waiting.delete(String(p.approval_id));
    const allowed = typeof p.decision === "object" && p.decision !== null && (p.decision as { type?: unknown }).type === "allow";
    push(w.host, w.session, { type: "approval_resolved", approval_id: p.approval_id, decision_summary: allowed ? "Allowed" : "Denied" });
    if (allowed) w.then();
    return null;
  });
  bridge.gateway.on("*", "worktree.hidden", () => ({ worktrees: s.worktrees?.hidden ?? [] }));
  bridge.gateway.on("*", "worktree.unattached", () => ({ worktrees: s.worktrees?.unattached ?? [] }));
  bridge.gateway.on("*", "worktree.remove", (p) => {
    const w = s.worktrees;
    if (w) {
      w.hidden = w.hidden.filter((x) => x.path !== p.path);
      w.unattached = w.unattached.filter((x) => x.path !== p.path);
    }
    return null;
  });
  bridge.gateway.on("*", "session.fork", (p) => {
    const c = chatOf(p.session_id);
    if (!c) throw { type: "rpc", code: -32001, message: "no such session" };
    const fork: FakeChat = { ...c, id: `${c.id}-fork${++itemCounter}`, fields: { ...c.fields, parent: { session_id: c.id } }, pending: [] };
    s.chats.push(fork);
    return { session: record(fork) };
  });

  // A restart brings a stopped agent back: the record forgets its reason and the chat hears so.
  bridge.gateway.on("*", "session.restart", (p, host) => {
    const c = chatOf(p.session_id);
    if (!c) throw { type: "rpc", code: -32001, message: "no such session" };
    if (c.fields) delete c.fields.stopped_reason;
    push(host, c.id, { type: "agent_started" });
    return { session: record(c) };
  });

  return {
    step() {
      const next = queue.shift();
      if (!next) return false;
      next();
      return true;
    },
    flush() {
      while (queue.length > 0) queue.shift()?.();
    },
  };
}
