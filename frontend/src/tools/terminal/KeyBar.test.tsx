import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { KeyBar } from "./KeyBar";

afterEach(cleanup);

describe("terminal key bar", () => {
  // What each way of pressing a key does: a pointer press acts at once and its click is
  // swallowed; a keyboard click (Enter or Space on the focused key) acts once.
  // A pointer's click carries detail 1; a keyboard click detail 0. "later" waits a task, as a
  // touch tap's synthesized click does after the release.
  it.each([
    ["ctrl", "keyboard click", 1, ["keyClick"]],
    ["ctrl", "tap", 1, ["pointerDown", "pointerUp", "click"]],
    ["ctrl", "tap whose click comes a task later", 1, ["pointerDown", "pointerUp", "later", "click"]],
    ["ctrl", "cancelled tap, then a keyboard click", 2, ["pointerDown", "pointerCancel", "keyClick"]],
    ["Esc", "keyboard click", 1, ["keyClick"]],
    ["Esc", "tap", 1, ["pointerDown", "pointerUp", "click"]],
    ["Esc", "tap whose click comes a task later", 1, ["pointerDown", "pointerUp", "later", "click"]],
    ["up", "tap whose click comes a task later", 1, ["pointerDown", "pointerUp", "later", "click"]],
    ["|", "two keyboard clicks", 2, ["keyClick", "keyClick"]],
  ] as const)("%s: a %s acts %i time(s)", async (name, _how, times, events) => {
    const onLatch = vi.fn();
    const onKey = vi.fn();
    render(<KeyBar latched={false} onLatch={onLatch} onKey={onKey} />);
    const button = screen.getByRole("button", { name });
    for (const e of events) {
      if (e === "later") await new Promise((r) => setTimeout(r, 0));
      else if (e === "keyClick") fireEvent.click(button, { detail: 0 });
      else if (e === "click") fireEvent.click(button, { detail: 1 });
      else fireEvent[e](button);
    }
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
  it.each(["ctrl", "Esc", "up"])("%s: a press dragged off the key, then a keyboard click, acts twice", async (name) => {
    const onLatch = vi.fn();
    const onKey = vi.fn();
    render(<KeyBar latched={false} onLatch={onLatch} onKey={onKey} />);
    const button = screen.getByRole("button", { name });
    fireEvent.pointerDown(button);
    fireEvent.pointerLeave(button);
    fireEvent.pointerUp(document.body);
    await new Promise((r) => setTimeout(r, 0));
    fireEvent.click(button, { detail: 0 });
    expect((name === "ctrl" ? onLatch : onKey).mock.calls.length).toBe(2);
  });

  it("names every key", () => {
    render(<KeyBar latched={false} onLatch={() => {}} onKey={() => {}} />);
    const names = ["Esc", "Tab", "ctrl", "up", "down", "left", "right", "|", "~", "/", "-"];
    expect(screen.getAllByRole("button")).toEqual(names.map((name) => screen.getByRole("button", { name })));
  });

  it("shows the latch on the ctrl key", () => {
    render(<KeyBar latched onLatch={() => {}} onKey={() => {}} />);
    expect(screen.getByRole("button", { name: "ctrl" }).getAttribute("aria-pressed")).toBe("true");
  });
});
