import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { ChatHeader, type HeaderProps } from "./ChatHeader";

afterEach(() => {
  vi.useRealTimers();
});

const props = (over: Partial<HeaderProps>): HeaderProps => ({
  title: "A chat", canRename: true, onRename: () => {}, menu: [], agentName: "Echo", branch: null, usage: null, parent: null,
  limit: null, onLimitContinue: () => Promise.resolve(), onContinueOn: null, narrow: false, iconButtons: 0, right: null, ...over,
});

describe("the chat header's limit control", () => {
  it("shows its word while the continue is asked, the phrase 3 s after, and leaves no timer behind when the chat closes", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const view = render(<ChatHeader {...props({ limit: { window: "session", attempts: 0, alternatives: [] } })} />);
    fireEvent.click(screen.getByRole("button", { name: "Continue later" }));
    expect(screen.getByText("Limit reached · scheduling…")).toBeTruthy();
    await act(async () => {});
    act(() => vi.advanceTimersByTime(2999));
    expect(screen.getByText("Limit reached · scheduling…")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByText("Limit reached · paused")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Continue later" }));
    await act(async () => {});
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
