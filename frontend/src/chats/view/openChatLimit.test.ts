import { describe, expect, it } from "vitest";
import { openChatLimitStore, showChatLimit } from "./openChatLimit";

const control = { limit: { window: "session", attempts: 0, alternatives: [] }, onContinue: async () => {}, onContinueOn: null };

describe("the open chat's limit as the status bar reads it", () => {
  it("a chat that closes clears its own limit, never the one the next chat put there", () => {
    showChatLimit("local:a", control);
    showChatLimit("local:b", control);
    showChatLimit("local:a", null);
    expect(openChatLimitStore.getState().shown?.chat).toBe("local:b");
    showChatLimit("local:b", null);
    expect(openChatLimitStore.getState().shown).toBeNull();
  });
});
