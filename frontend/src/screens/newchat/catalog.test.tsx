import { describe, expect, it, vi } from "vitest";
import { renderHook, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../../gateway/queries";
import { useCatalog } from "./queries";

// The folder's own read never answers, so what shows is whatever stands in for it.
vi.mock("../../gateway/api/agents", () => ({ agentApi: { models: vi.fn(() => new Promise(() => {})) } }));

const catalog = (id: string) => ({ models: [{ id, label: id }], default_model: id, default_effort: null });

describe("the new chat screen's model catalog while a folder's read is under way", () => {
  it.each([
    ["the catalog read without a folder", [[null, "bare", 1], ["/old", "old", 5]], "bare"],
    ["else the catalog updated last", [["/a", "a", 1], ["/b", "b", 9], ["/c", "c", 4]], "b"],
    ["nothing kept: still loading", [], null],
  ] as const)("%s", async (_name, kept, shown) => {
    const client = createQueryClient();
    for (const [folder, id, at] of kept) client.setQueryData(["vantrel.models", "h", "echo", folder], catalog(id), { updatedAt: at });
    client.setQueryData(["vantrel.models", "h", "other", null], catalog("other agent"));
    const { result } = renderHook(() => useCatalog("h", "echo", "/new", true), {
      wrapper: ({ children }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>,
    });
    if (shown === null) {
      await waitFor(() => expect(result.current.fetchStatus).toBe("fetching"));
      expect(result.current.isPending).toBe(true);
      return;
    }
    await waitFor(() => expect(result.current.data?.models.map((m) => m.id)).toEqual([shown]));
    expect(result.current.isPending).toBe(false);
    expect(result.current.isPlaceholderData).toBe(true);
  });
});
