import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { ActionMenu } from "./menu";

// The narrow form of an action menu: a sheet the page draws itself, with the menu keyboard.
describe("a menu sheet on a narrow window", () => {
  beforeEach(() => {
    vi.stubGlobal("matchMedia", (query: string) => ({
      matches: query.includes("max-width"),
      media: query,
      addEventListener: () => {},
      removeEventListener: () => {},
    }));
  });
  afterEach(() => vi.unstubAllGlobals());

  it("opens on its first item, moves with arrows, Home, End and letters, and gives the focus back on Escape", async () => {
    const picked: string[] = [];
    const items = ["Rename", "Pin", "Archive", "Delete"].map((label) => ({ label, onSelect: () => picked.push(label) }));
    render(<ActionMenu label="Chat options" trigger="…" items={items} />);
    const opener = screen.getByRole("button", { name: "Chat options" });
    opener.focus();
    fireEvent.click(opener);
    const focusedText = () => document.activeElement?.textContent;
    await waitFor(() => expect(focusedText()).toBe("Rename"));
    const menu = screen.getByRole("menu");
    const steps: Array<[string, string]> = [
      ["ArrowDown", "Pin"],
      ["End", "Cancel"],
      ["ArrowDown", "Rename"],
      ["ArrowUp", "Cancel"],
      ["Home", "Rename"],
      ["d", "Delete"],
    ];
    for (const [key, want] of steps) {
      fireEvent.keyDown(document.activeElement ?? menu, { key });
      expect(focusedText(), key).toBe(want);
    }
    fireEvent.keyDown(document.activeElement ?? menu, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(opener));
    expect(picked).toEqual([]);
  });
});
