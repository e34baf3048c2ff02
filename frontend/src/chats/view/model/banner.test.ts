import { describe, expect, it } from "vitest";
import { chatBanner, type ChatBannerInputs } from "./banner";

const base: ChatBannerInputs = {
  offline: false, attachError: null, cachedAtMs: null, lastLiveMs: null, detachedReason: null, gone: false, stoppedReason: null, agentName: "Echo",
  time: (ms) => `T${ms}`,
};

describe("the chat's banner", () => {
  it.each<[string, Partial<ChatBannerInputs>, ReturnType<typeof chatBanner>]>([
    ["nothing wrong", {}, null],
    ["a failed attach", { attachError: "no such session" }, { kind: "attach", text: "Failed to attach: no such session" }],
    ["offline, from the last live moment", { offline: true, lastLiveMs: 5, cachedAtMs: 3, attachError: "x" }, { kind: "stale", text: "Machine offline — showing the last known state from T5.", connect: true }],
    ["offline with only a saved copy", { offline: true, cachedAtMs: 3 }, { kind: "stale", text: "Machine offline — showing the last known state from T3.", connect: true }],
    ["offline, never seen", { offline: true }, { kind: "stale", text: "Machine offline — showing the last known state.", connect: true }],
    ["a saved copy while it catches up", { cachedAtMs: 3, lastLiveMs: 9 }, { kind: "stale", text: "Showing the last known state from T3 — catching up…", connect: false }],
    ["a session gone for good", { gone: true, detachedReason: "session_gone" }, { kind: "detached", text: "Chat ended — this transcript is now read-only." }],
    ["detached for a while", { detachedReason: "gateway restarted" }, { kind: "detached", text: "Reconnecting (gateway restarted)…" }],
    ["the agent stopped", { stoppedReason: "crashed" }, { kind: "stopped", text: "Echo stopped", reason: "crashed" }],
    ["an agent without a name stopped", { stoppedReason: "crashed", agentName: null }, { kind: "stopped", text: "The agent stopped", reason: "crashed" }],
    ["offline comes before a stopped agent", { offline: true, stoppedReason: "crashed" }, { kind: "stale", text: "Machine offline — showing the last known state.", connect: true }],
  ])("%s", (_name, o, want) => expect(chatBanner({ ...base, ...o })).toEqual(want));
});
