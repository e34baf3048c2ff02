import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { KeyBar } from "./KeyBar";

afterEach(cleanup);

describe("terminal key bar", () => {
  // What each way of pressing a key does: a pointer press acts at once and its click is
  // swallowed; a keyboard click (Enter or Space on the focused key) acts once.
  it.each([
    ["ctrl", "keyboard click", 1, ["click"]],
    ["ctrl", "tap", 1, ["pointerDown", "pointerUp", "click"]],
    ["ctrl", "cancelled tap, then a keyboard click", 2, ["pointerDown", "pointerCancel", "click"]],
    ["Esc", "keyboard click", 1, ["click"]],
    ["Esc", "tap", 1, ["pointerDown", "pointerUp", "click"]],
    ["|", "two keyboard clicks", 2, ["click", "click"]],
  ] as const)("%s: a %s acts %i time(s)", (name, _how, times, events) => {
    const onLatch = vi.fn();
    const onKey = vi.fn();
    render(<KeyBar latched={false} onLatch={onLatch} onKey={onKey} />);
    const button = screen.getByRole("button", { name });
    for (const e of events) fireEvent[e](button);
    if (name === "ctrl") {
      expect(onLatch).toHaveBeenCalledTimes(times);
      expect(onKey).not.toHaveBeenCalled();
    } else {
      expect(onKey).toHaveBeenCalledTimes(times);
      expect(onLatch).not.toHaveBeenCalled();
    }
  });

  // A press dragged off its key and released elsewhere sends no click to the key: the next
  // keyboard click on it must still act.
  it.each(["ctrl", "Esc", "↑"])("%s: a press dragged off the key, then a keyboard click, acts twice", async (name) => {
    const onLatch = vi.fn();
    const onKey = vi.fn();
    render(<KeyBar latched={false} onLatch={onLatch} onKey={onKey} />);
    const button = screen.getByRole("button", { name });
    fireEvent.pointerDown(button);
    fireEvent.pointerLeave(button);
    fireEvent.pointerUp(document.body);
    await new Promise((r) => setTimeout(r, 0));
    fireEvent.click(button);
    expect((name === "ctrl" ? onLatch : onKey).mock.calls.length).toBe(2);
  });

  it("shows the latch on the ctrl key", () => {
    render(<KeyBar latched onLatch={() => {}} onKey={() => {}} />);
    expect(screen.getByRole("button", { name: "ctrl" }).getAttribute("aria-pressed")).toBe("true");
  });
});
