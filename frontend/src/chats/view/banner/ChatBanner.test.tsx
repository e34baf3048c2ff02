import { describe, expect, it } from "vitest";
import { fireEvent, render, waitFor } from "@testing-library/react";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { installFakeBridge } from "../../../../testkit/fakeBridge";
import { ChatBanner } from "./ChatBanner";

const props = {
  hostId: "local", sessionId: "s1", offline: false, attachError: null, cachedAtMs: null, lastLiveMs: null, detachedReason: null, gone: false,
  stoppedReason: "out of memory", agentName: "Echo",
};

describe("the stopped agent's banner", () => {
  it("restarts the session, says so while it runs and shows a failure", async () => {
    const bridge = installFakeBridge();
    let answer: (() => void) | null = null;
    let fail = false;
    bridge.gateway.on("local", "session.restart", () => {
      if (fail) throw new Error("agent binary missing");
      return new Promise((resolve) => (answer = () => resolve({ session: { id: "s1" } })));
    });
    const view = render(
      <QueryClientProvider client={new QueryClient()}>
        <ChatBanner {...props} />
      </QueryClientProvider>,
    );
    expect(view.getByText("Echo stopped").getAttribute("title")).toBe("out of memory");
    fireEvent.click(view.getByRole("button", { name: "Restart" }));
    await view.findByRole("button", { name: "Restarting…" });
    // A second press while it runs sends nothing more.
    fireEvent.click(view.getByRole("button", { name: "Restarting…" }));
    expect(bridge.gateway.requests("session.restart").map((r) => r.params)).toEqual([{ session_id: "s1" }]);
    answer!();
    await view.findByRole("button", { name: "Restart" });
    fail = true;
    fireEvent.click(view.getByRole("button", { name: "Restart" }));
    await waitFor(() => expect(view.container.textContent).toContain("agent binary missing"));
  });
});
