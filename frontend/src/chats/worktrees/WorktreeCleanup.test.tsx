import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { worktreeApi } from "../../gateway/api/worktrees";
import { createQueryClient } from "../../gateway/queries";
import { hostConnectionStore } from "../../stores/hostConnection";
import type { ConnectionRecord } from "../../stores/model/hostConnection";
import { WorktreeCleanup } from "./WorktreeCleanup";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  hostConnectionStore.setState({ conn: {} });
});

const worktrees = [{ path: "/p/.wt/a", branch: "a", status: "" }, { path: "/p/.wt/b", branch: "b", status: "dirty" }];

describe("the worktree control of a project", () => {
  it.each<{ health: string; record: ConnectionRecord | undefined; label: string; asked: boolean }>([
    { health: "up", record: { connected: true }, label: "2 worktrees associated with hidden conversations", asked: true },
    { health: "unhealthy", record: { connected: true, healthy: false }, label: "2 worktrees associated with hidden conversations", asked: true },
    { health: "offline", record: undefined, label: "Worktree count unavailable", asked: false },
  ])("on a machine that is $health", async ({ record, label, asked }) => {
    hostConnectionStore.setState({ conn: record ? { h: record } : {} });
    const calls: string[] = [];
    for (const method of ["hidden", "unattached"] as const) {
      vi.spyOn(worktreeApi, method).mockImplementation(async () => {
        calls.push(method);
        return worktrees;
      });
    }
    render(
      <QueryClientProvider client={createQueryClient()}>
        <WorktreeCleanup hostId="h" path="/p" name="p" />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(screen.getByRole("button", { name: label })).toBeTruthy());
    expect(calls.sort()).toEqual(asked ? ["hidden", "unattached"] : []);
  });
});
