import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { installFakeBridge } from "../../../../testkit/fakeBridge";
import { createQueryClient } from "../../../gateway/queries";
import { narrowQuery } from "../../../bridge/platform";
import type { TimelineEntry } from "../../model/timeline";
import { DetailsPanel, type DetailsPanelProps } from "./DetailsPanel";

/** The window's narrowness as a media query the test switches, telling its listeners. */
function narrowWindow(initially: boolean): (on: boolean) => void {
  let matches = initially;
  const listeners = new Set<() => void>();
  vi.spyOn(window, "matchMedia").mockImplementation(
    (query: string) =>
      ({
        get matches() {
          return query === narrowQuery && matches;
        },
        media: query,
        addEventListener: (_: string, f: () => void) => listeners.add(f),
        removeEventListener: (_: string, f: () => void) => listeners.delete(f),
        addListener: () => {},
        removeListener: () => {},
        onchange: null,
        dispatchEvent: () => false,
      }) as unknown as MediaQueryList,
  );
  return (on) => {
    matches = on;
    for (const f of [...listeners]) f();
  };
}

const message = (n: number, direction: "in" | "out", peer: Record<string, string>): TimelineEntry =>
  ({
    kind: "agent_message", key: `m${n}`, atMs: 1_700_000_000_000 + n, direction, text: `note ${n}`,
    from: direction === "in" ? peer : { handle: "me/s1" }, to: direction === "out" ? peer : { handle: "me/s1" },
  }) as unknown as TimelineEntry;

function panel(over: Partial<DetailsPanelProps>, client = createQueryClient()) {
  const props: DetailsPanelProps = {
    hostId: "local", sessionId: "s1", workspacePath: "", branch: null, running: false, ended: false, editCount: 0, folderCount: 0,
    entries: [], tasks: [], meta: null, usage: null, goal: null, canSetGoal: false, clearingGoal: false, onClearGoal: null,
    children: [], overlay: true, width: 280, issue: null, ...over,
  };
  return (
    <QueryClientProvider client={client}>
      <DetailsPanel {...props} />
    </QueryClientProvider>
  );
}

beforeEach(() => {
  installFakeBridge();
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe("the chat details panel", () => {
  it("heads the overlay with \"Chat details\" and \"Done\" while the window is narrow, following its resizes", () => {
    const setNarrow = narrowWindow(false);
    render(panel({}));
    expect(screen.queryByText("Chat details")).toBeNull();
    act(() => setNarrow(true));
    expect(screen.getByText("Chat details")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Done" })).toBeTruthy();
    act(() => setNarrow(false));
    expect(screen.queryByText("Chat details")).toBeNull();
  });

  it("names a peer's agent by its display name from the agent lists, else \"Agent\", never by its id", () => {
    narrowWindow(false);
    const client = createQueryClient();
    client.setQueryData(["agents.list", "local"], { agents: [{ id: "codex", display_name: "Codex CLI" }] });
    const listed = { handle: "far/x1", title: "Listed helper", agent_id: "codex", machine_name: "Far box" };
    const unlisted = { handle: "far/x2", title: "Odd helper", agent_id: "mystery-agent", machine_name: "Far box" };
    render(panel({ entries: [message(1, "out", listed), message(2, "in", listed), message(3, "in", unlisted)] }, client));
    const row = (title: string) => screen.getByRole("button", { name: new RegExp(title) });
    expect(row("Listed helper").getAttribute("title")).toBe("Codex CLI — Listed helper on Far box · 2 messages exchanged");
    expect(row("Listed helper").textContent).toContain("Codex CLI");
    expect(row("Odd helper").getAttribute("title")).toBe("Agent — Odd helper on Far box · 1 message exchanged");
    expect(row("Odd helper").textContent).not.toContain("mystery-agent");
    act(() => row("Listed helper").click());
    expect(screen.getByText("Codex CLI:")).toBeTruthy();
  });
});
