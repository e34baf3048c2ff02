import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { ToastHost } from "../../../ui/toasts";
import { maxShownTitle } from "../../model/fleet";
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

describe("a failed limit action", () => {
  // The phrase comes back at once and the error is a notice that names what failed.
  it.each([
    { press: "Continue later", limit: {}, notice: "Couldn't schedule the continue: no such chat" },
    { press: "Cancel", limit: { resume_at_ms: Date.now() + 60_000 }, notice: "Couldn't cancel the continue: no such chat" },
    {
      press: "Continue on Work",
      limit: { alternatives: [{ name: "Work", account: "w" }] },
      notice: "Couldn't continue on Work: no such chat",
    },
  ])("$press", async ({ press, limit, notice }) => {
    const fail = () => Promise.reject(new Error("no such chat"));
    render(
      <>
        <ToastHost />
        <ChatHeader {...props({ limit: { window: "session", attempts: 0, alternatives: [], ...limit }, onLimitContinue: fail, onContinueOn: fail })} />
      </>,
    );
    const phrase = screen.getByText(/^Limit reached · /).textContent;
    fireEvent.click(screen.getByRole("button", { name: press }));
    // A notice of the page, not a line left in the bar.
    expect((await screen.findByText(notice)).closest("header")).toBeNull();
    expect(screen.getByText(/^Limit reached · /).textContent).toBe(phrase);
  });
});

describe("a chat title of a megabyte", () => {
  // The header lays out the start of it, the parent's too; a rename starts from the whole title.
  it("is shown cut, and renamed from the whole of it", () => {
    const title = `Huge ${"x".repeat(1_000_000)}`;
    const shown = `${title.slice(0, maxShownTitle)}…`;
    render(<ChatHeader {...props({ title, parent: { title, tooltip: "", onOpen: () => {} } })} />);
    expect(screen.getByRole("heading").textContent).toBe(shown);
    expect(screen.getByRole("button", { name: `Open “${shown}”` }).textContent).toBe(shown);
    fireEvent.doubleClick(screen.getByRole("heading"));
    expect((screen.getByRole("textbox", { name: "Chat name" }) as HTMLInputElement).value).toBe(title);
    cleanup();
  });
});
