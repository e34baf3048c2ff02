import { describe, expect, it } from "vitest";
import { emptyListOf } from "./emptyList";

describe("a chat without rows", () => {
  it.each([
    ["before its attach is sent", "idle", null, "loading"],
    ["while its attach runs", "inflight", null, "loading"],
    ["attached, its snapshot still on its way", "ok", null, "loading"],
    ["attached and its snapshot came, empty", "ok", 5, "empty"],
    ["its attach failed", "failed", null, "empty"],
  ] as const)("%s", (_name, attach, lastLiveMs, want) => expect(emptyListOf(attach, lastLiveMs)).toBe(want));
});
