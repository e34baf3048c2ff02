import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ChatAttention, type AttentionDeps, type NotificationOptions } from "./attention";
import type { ChatRow } from "./model/fleet";
import type { Json } from "./model/json";

type Listener = (host: string, session: string, method: string, params: Json, visible: boolean) => void;

function harness(o: { inShell?: boolean; enabled?: boolean; sound?: boolean; permitted?: boolean } = {}) {
  const listeners: Listener[] = [];
  const shown: NotificationOptions[] = [];
  const slack: unknown[][] = [];
  const presence: unknown[][] = [];
  const tracked: unknown[] = [];
  const settings = { notificationsEnabled: o.enabled ?? true, notificationSound: o.sound ?? true };
  let open: { hostId: string; sessionId: string } | null = null;
  let fg = true;
  let viewChanged: () => void = () => {};
  const row = { hostId: "h", sessionId: "s", title: "  Fix the build ", agent_info: { id: "echo" } } as unknown as ChatRow;
  const deps: AttentionDeps = {
    follow: [(cb) => { listeners.push(cb); return () => {}; }],
    onPrune: () => () => {},
    rows: () => ({ live: [row], pending: [] }),
    onRows: () => () => {},
    settings: () => settings,
    inShell: o.inShell ?? true,
    mac: false,
    permitted: async () => o.permitted ?? true,
    show: async (opts) => void shown.push(opts),
    slack: (...a) => void slack.push(a),
    machineName: (h) => `machine ${h}`,
    track: (id) => void tracked.push(id),
    presence: async (...a) => void presence.push(a),
    open: () => open,
    foreground: () => fg,
    onViewChange: (cb) => {
      viewChanged = cb;
      return () => {};
    },
  };
  const a = new ChatAttention(deps);
  const event = (seq: number, payload: Json, visible = false, session = "s") => {
    for (const l of listeners) l("h", session, "event", { subscription_id: "x", seq, event: { seq, payload } }, visible);
  };
  return {
    a, shown, slack, presence, tracked, settings, event,
    replay: (events: Json[]) => {
      for (const l of listeners) l("h", "s", "replay", { subscription_id: "x", events, high_water_seq: 99 }, false);
    },
    view: (chat: typeof open, foreground = true) => {
      open = chat;
      fg = foreground;
      viewChanged();
    },
  };
}

const flush = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("chat notices", () => {
  it("a finished turn of a chat off screen: the Slack notice, the notification with its sound, one analytics event", async () => {
    const h = harness();
    h.event(1, { type: "turn_completed" });
    await flush();
    expect(h.slack).toEqual([["completed", "Fix the build", "machine h", "h"]]);
    expect(h.shown).toEqual([{ title: "Fix the build", body: "Response ready.", sound: "default" }]);
    expect(h.tracked).toEqual(["echo"]);
    // The same event again (a second subscription delivering it) counts once.
    h.event(1, { type: "turn_completed" });
    await flush();
    expect(h.shown).toHaveLength(1);
    expect(h.tracked).toHaveLength(1);
  });

  it.each([
    { name: "sound off: no sound field at all", o: { sound: false }, visible: false, shown: [{ title: "Fix the build", body: "Needs your attention." }], slack: 1 },
    { name: "notifications off", o: { enabled: false }, visible: false, shown: [], slack: 1 },
    { name: "no permission", o: { permitted: false }, visible: false, shown: [], slack: 1 },
    { name: "outside the native app", o: { inShell: false }, visible: false, shown: [], slack: 1 },
    { name: "the chat is on screen", o: {}, visible: true, shown: [], slack: 0 },
  ])("$name", async ({ o, visible, shown, slack }) => {
    const h = harness(o);
    h.event(1, { type: "approval_requested", request: { id: "r1" } }, visible);
    await flush();
    expect(h.shown).toEqual(shown);
    expect(h.slack).toHaveLength(slack);
  });

  it("replayed events never notify", async () => {
    const h = harness();
    h.replay([{ seq: 1, payload: { type: "turn_completed" } }, { seq: 2, payload: { type: "approval_requested", request: { id: "r" } } }]);
    await flush();
    expect(h.shown).toEqual([]);
    expect(h.slack).toEqual([]);
  });

  it("the test notification follows the settings", async () => {
    expect(await harness().a.test()).toBe(true);
    expect(await harness({ enabled: false }).a.test()).toBe(false);
    const h = harness({ sound: false });
    await h.a.test();
    expect(h.shown).toEqual([{ title: "Test notification", body: "Needs your attention." }]);
  });
});

describe("presence heartbeat", () => {
  it("tells the watched chat's machine every 30 s and stops on blur", async () => {
    const h = harness();
    h.view({ hostId: "h", sessionId: "a" });
    expect(h.presence).toEqual([["h", "a", true]]);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(h.presence).toHaveLength(2);
    h.view({ hostId: "h2", sessionId: "b" });
    expect(h.presence.slice(2)).toEqual([["h", "a", false], ["h2", "b", true]]);
    h.view({ hostId: "h2", sessionId: "b" }, false);
    expect(h.presence.slice(4)).toEqual([["h2", "b", false]]);
    await vi.advanceTimersByTimeAsync(90_000);
    expect(h.presence).toHaveLength(5);
    h.a.stop();
  });
});

describe("the page's attention engine", () => {
  it("tells Slack about a chat that wants the user as a direct message", async () => {
    vi.resetModules();
    const { installFakeBridge } = await import("../../testkit/fakeBridge");
    const bridge = installFakeBridge({ hosts: ["local"] });
    bridge.handle("slack_status", () => ({ user: { name: "ann", team_name: "Acme" }, bot: { name: "pal", team_name: "Acme" } }));
    bridge.handle("slack_notify", () => null);
    const { settingsStore } = await import("../storage/settings");
    settingsStore.getState().update({ slackNotify: true });
    const { tellSlack } = await import("./attentionRuntime");
    tellSlack("attention", "Fix <it>", "Peer", "p2p:peer");
    await vi.waitFor(() => expect(bridge.callsOf("slack_notify")).toEqual([{ text: "*Fix &lt;it&gt;* needs your input on *Peer*" }]));
  });
});
