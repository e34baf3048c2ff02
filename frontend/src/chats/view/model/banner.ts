// The banner above a chat's composer about its connection and its agent: a failed attach, a
// machine offline or a copy still catching up, a session that went away, an agent that stopped.
// (An incompatible gateway has a banner of its own, shown instead.)

type ChatBanner =
  | { kind: "attach"; text: string }
  | { kind: "stale"; text: string; connect: boolean }
  | { kind: "detached"; text: string }
  | { kind: "stopped"; text: string; reason: string }
  | null;

export interface ChatBannerInputs {
  offline: boolean;
  attachError: string | null;
  /** When the shown copy was saved, while it is not live yet. */
  cachedAtMs: number | null;
  /** When the chat was last live. */
  lastLiveMs: number | null;
  detachedReason: string | null;
  /** The session is gone for good. */
  gone: boolean;
  stoppedReason: string | null;
  agentName: string | null;
  /** The page's time of day (or date) of a moment. */
  time: (ms: number) => string;
}

export function chatBanner(o: ChatBannerInputs): ChatBanner {
  if (!o.offline && o.attachError !== null) return { kind: "attach", text: `Failed to attach: ${o.attachError}` };
  if (o.offline || o.cachedAtMs !== null) {
    const at = o.offline ? (o.lastLiveMs ?? o.cachedAtMs) : o.cachedAtMs;
    const from = at === null ? "" : ` from ${o.time(at)}`;
    const text = o.offline ? `Machine offline — showing the last known state${from}.` : `Showing the last known state${from} — catching up…`;
    return { kind: "stale", text, connect: o.offline };
  }
  if (o.gone) return { kind: "detached", text: "Chat ended — this transcript is now read-only." };
  if (o.detachedReason !== null) return { kind: "detached", text: `Reconnecting (${o.detachedReason})…` };
  if (o.stoppedReason !== null) return { kind: "stopped", text: `${o.agentName || "The agent"} stopped`, reason: o.stoppedReason };
  return null;
}
