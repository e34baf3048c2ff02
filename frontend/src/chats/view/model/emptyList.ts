// What a chat without rows shows: a busy placeholder while its transcript may still come (the
// attach not answered yet, or answered with the snapshot still on its way), the empty chat's
// invitation once the gateway said so (or the attach failed, which the banner explains).

type EmptyList = "loading" | "empty";

/** `attach` is the state of the chat's attach; `lastLiveMs` when live data last came, if ever. */
export function emptyListOf(attach: "idle" | "inflight" | "ok" | "failed", lastLiveMs: number | null): EmptyList {
  if (attach === "idle" || attach === "inflight") return "loading";
  return attach === "ok" && lastLiveMs === null ? "loading" : "empty";
}
