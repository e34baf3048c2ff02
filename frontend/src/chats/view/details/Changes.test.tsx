import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { installFakeBridge, type FakeBridge } from "../../../../testkit/fakeBridge";
import { createQueryClient } from "../../../gateway/queries";
import { ChangesSection } from "./Changes";

let fake: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  fake = installFakeBridge();
  fake.gateway.on("local", "session.checkouts", () => ({ checkouts: [{ checkout: "/w", branch: "feat", base_ref: "main", landed: "open", ahead: 1 }] }));
  fake.gateway.on("local", "worktree.diff", () => ({ files: [{ path: "a.ts", unified: "@@ -1 +1 @@\n-a\n+b\n", status: "M" }] }));
  fake.gateway.on("local", "review.queue", () => ({ sessions: [] }));
  fake.gateway.on("local", "review.list", () => ({ reviews: [] }));
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the chat's changes", () => {
  it.each([
    ["a finished file change", { editCount: 1, folderCount: 0 }],
    ["a command in another folder", { editCount: 0, folderCount: 1 }],
  ])("are asked again 1500 ms after %s", async (_n, moved) => {
    const client = createQueryClient();
    const section = (counts: { editCount: number; folderCount: number }) => (
      <QueryClientProvider client={client}>
        <ChangesSection hostId="local" sessionId="s" workspace="/w" branch="feat" running={false} reviewRequest={null} {...counts} />
      </QueryClientProvider>
    );
    const asked = () => fake.gateway.requests("session.checkouts").length;
    const view = render(section({ editCount: 0, folderCount: 0 }));
    await screen.findByText("a.ts");
    expect(asked()).toBe(1);
    view.rerender(section(moved));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1400);
    });
    expect(asked()).toBe(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    await vi.waitFor(() => expect(asked()).toBe(2));
    view.unmount();
  });
});
