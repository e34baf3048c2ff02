import { describe, expect, it } from "vitest";
import { collabCalls } from "../gateway/api/collab";
import { sessionCalls } from "../gateway/api/sessions";
import { ChatActions, pendingLingerMs, type ActionDeps, type ChatInput } from "./actions";
import type { Json } from "./model/json";

interface Call {
  method: string;
  params: Json;
  resolve(v?: unknown): void;
  reject(e: unknown): void;
}

function chat(over: Partial<ChatInput> = {}) {
  const calls: Call[] = [];
  const log: string[] = [];
  const timers: Array<{ fn: () => void; ms: number; live: boolean }> = [];
  const call = (method: string, params: Json) => new Promise<unknown>((resolve, reject) => calls.push({ method, params, resolve, reject }));
  let meta: Json | null = { title: "T" };
  const input: ChatInput = {
    meta, setMeta: (m) => {
      meta = m;
      input.meta = m;
    },
    refetchMeta: () => log.push("refetch"), reportedModel: "small", reportedEffort: "low",
    modelOptions: [{ value: "big", label: "Big", default_effort: "high" }, { value: "mid" }], lastUserKey: "u1", title: "T", blocks: [],
    loadAllOlder: () => Promise.resolve([]), canSetGoal: true, canFork: true, canSteer: true, running: false, goal: null, ...over,
  };
  const deps: ActionDeps = {
    sessions: sessionCalls((_h, m, p) => call(m, p as Json)),
    collab: collabCalls((_h, m, p) => call(m, p as Json)),
    fork: (_h, s) => call("fork", { s }) as Promise<Json & { id: string }>,
    deleteConversation: (_h, s) => call("delete", { s }).then(() => {}),
    markRunning: (_h, s) => {
      log.push(`running ${s}`);
      return Promise.resolve();
    },
    rename: (_h, _s, title) => call("rename", { title }).then(() => {}),
    setPinned: (_h, _s, pinned) => call("pin", { pinned }).then(() => {}),
    toast: (t) => {
      log.push(`toast ${t}`);
      return "t";
    },
    errorToast: (t) => log.push(`error ${t}`),
    dismiss: () => {},
    clipboard: () => Promise.resolve(),
    requestId: () => "app-1",
    errorText: (e) => String(e),
    later: (fn, ms) => {
      const t = { fn, ms, live: true };
      timers.push(t);
      return () => {
        t.live = false;
      };
    },
    now: () => 1000,
  };
  const a = new ChatActions("h", "s", input, deps);
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const runTimers = (ms: number) => {
    for (const t of timers) if (t.live && t.ms === ms) {
      t.live = false;
      t.fn();
    }
  };
  return { a, calls, log, input, settle, runTimers, of: (m: string) => calls.filter((c) => c.method === m), meta: () => meta };
}

const text = (t: string) => ({ type: "text", text: t });

describe("chat actions", () => {
  it("shows a pending message until the real one arrives", async () => {
    const c = chat();
    const sent = c.a.send([text("hi")]);
    expect(c.a.store.getState().pending).toMatchObject({ content: [text("hi")], after: "u1", settled: false });
    expect(c.of("session.prompt")[0]!.params).toEqual({ session_id: "s", content: [text("hi")] });
    c.of("session.prompt")[0]!.resolve();
    expect(await sent).toBe(true);
    expect(c.a.store.getState().pending?.settled).toBe(true);
    expect(c.log).toEqual(["running s"]);
    c.a.update({ ...c.input, lastUserKey: "u2" });
    expect(c.a.store.getState().pending).toBeNull();
  });

  it("a settled pending message goes after a while; a failed send removes it and shows the error", async () => {
    const c = chat();
    const sent = c.a.send([text("hi")]);
    c.of("session.prompt")[0]!.resolve();
    await sent;
    c.runTimers(pendingLingerMs);
    expect(c.a.store.getState().pending).toBeNull();
    const failed = c.a.send([text("again")]);
    c.of("session.prompt")[1]!.reject("offline");
    expect(await failed).toBe(false);
    expect(c.a.store.getState()).toMatchObject({ pending: null, promptError: "offline" });
  });

  it("a stop right after a failing send sends no interrupt", async () => {
    const c = chat({ running: true });
    const sent = c.a.send([text("more")]);
    const stopped = c.a.stop();
    expect(c.a.store.getState().stopping).toBe(true);
    c.of("session.steer")[0]!.reject("refused");
    await sent;
    await stopped;
    expect(c.of("session.interrupt")).toEqual([]);
    expect(c.a.store.getState().stopping).toBe(false);
  });

  it("a stop after a send that went out interrupts", async () => {
    const c = chat({ running: true });
    const sent = c.a.send([text("more")]);
    const stopped = c.a.stop();
    c.of("session.steer")[0]!.resolve();
    await sent;
    await c.settle();
    c.of("session.interrupt")[0]!.resolve();
    await stopped;
    expect(c.a.store.getState().stopping).toBe(true);
    c.a.update({ ...c.input, running: false });
    expect(c.a.store.getState().stopping).toBe(false);
  });

  it("a bare /goal without a goal says so and sends nothing; a chat name alone is refused", async () => {
    const c = chat();
    expect(await c.a.send([text("/goal")])).toBe(true);
    expect(c.log).toEqual(["toast No goal set"]);
    expect(c.calls).toEqual([]);
    expect(await c.a.send([text("@X")], [{ start: 0, end: 2, token: "@X", hostId: "h", reference: { type: "chat_target", handle: "x", session_id: "x", title: "X" } }])).toBe(false);
    expect(c.a.store.getState().promptError).toBe("Say something after the chat's name.");
  });

  it("a reply failure names the chat replied to", async () => {
    const c = chat();
    const sent = c.a.send([text("ok")], [], { handle: "m/o", title: "Other", replyTo: "m1", requestId: "r1" });
    expect(c.of("collab.send")[0]!.params).toEqual({ session_id: "s", to: "m/o", text: "ok", report: false, hops: 0, reply_to: "m1", request_id: "r1" });
    c.of("collab.send")[0]!.reject("gone");
    await sent;
    expect(c.a.store.getState().promptError).toBe("Couldn’t send to “Other”: gone");
  });

  it("a model with a default effort shows both at once; a refusal drops both and shows the error", async () => {
    const c = chat();
    const chosen = c.a.setModel("big");
    expect([c.a.shownModel(), c.a.shownEffort()]).toEqual(["big", "high"]);
    c.of("session.set_model")[0]!.reject("no such model");
    await chosen;
    expect([c.a.shownModel(), c.a.shownEffort()]).toEqual(["small", "low"]);
    expect(c.a.store.getState().promptError).toBe("no such model");
    await c.a.setModel("small");
    expect(c.of("session.set_model")).toHaveLength(1);
  });

  it("an override goes when the reported value moves away from its base", () => {
    const c = chat();
    void c.a.setEffort("high");
    expect(c.a.shownEffort()).toBe("high");
    c.a.update({ ...c.input, reportedEffort: "medium" });
    expect(c.a.shownEffort()).toBe("medium");
  });

  it("a refused unpin restores the pin and says so", async () => {
    const c = chat({ meta: { title: "T", pinned_at: 5 } });
    const toggled = c.a.togglePin();
    expect(c.a.pinned()).toBe(false);
    c.of("pin")[0]!.reject("denied");
    await toggled;
    expect(c.meta()).toEqual({ title: "T", pinned_at: 5 });
    expect(c.log).toEqual(["error Couldn’t unpin: denied"]);
  });

  it("approvals are busy while answered and keep their error", async () => {
    const c = chat();
    const one = c.a.respond("ap1", "approve");
    expect(c.a.store.getState().approvals).toEqual({ ap1: { busy: true, error: null } });
    c.of("approval.respond")[0]!.reject("expired");
    await one;
    expect(c.a.store.getState().approvals).toEqual({ ap1: { busy: false, error: "expired" } });
    const two = c.a.respond("ap1", "deny");
    c.of("approval.respond")[1]!.resolve();
    await two;
    expect(c.a.store.getState().approvals).toEqual({});
  });

  it("/fork forks, opens the new chat and sends the follow-up there", async () => {
    const opened: string[] = [];
    const c = chat({ onForked: (s) => opened.push(s.id) });
    const sent = c.a.send([text("/fork try again")]);
    expect(c.a.store.getState().forking).toBe(true);
    c.of("fork")[0]!.resolve({ id: "f1" });
    await c.settle();
    expect(opened).toEqual(["f1"]);
    expect(c.of("session.prompt")[0]!.params).toEqual({ session_id: "f1", content: [text("try again")] });
    c.of("session.prompt")[0]!.resolve();
    expect(await sent).toBe(true);
    expect(c.log).toEqual(["toast Forking…", "running f1"]);
  });

  it("a refused delete keeps the confirmation open with the error", async () => {
    const c = chat();
    c.a.askDelete();
    const d = c.a.confirmDelete();
    c.a.cancelDelete();
    expect(c.a.store.getState().deleteConfirm).toEqual({ open: true, deleting: true, error: null });
    c.of("delete")[0]!.reject("busy");
    await d;
    expect(c.a.store.getState().deleteConfirm).toEqual({ open: true, deleting: false, error: "busy" });
  });
});
