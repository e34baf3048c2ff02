import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createMatcher } from "./model/match";
import {
  closeTerminalChord, dialogRows, handlerLabel, keyCaps, platformLabel, terminalMaximizeChord, terminalToggleChord, isComposing,
} from "./model/table";
import { bindShortcuts, installReveal, revealStore } from "./bind";

const win = { isMac: false, isWindows: true };
const mac = { isMac: true, isWindows: false };

function key(key: string, mods: Partial<Record<"ctrl" | "shift" | "alt" | "meta" | "altGraph", boolean>> = {}, code = "") {
  if (mods.altGraph) {
    // An AltGr press as the browser reports it: the modifier state, not a flag of its own.
    const e = new KeyboardEvent("keydown", { key, code, ctrlKey: mods.ctrl, shiftKey: mods.shift });
    Object.defineProperty(e, "getModifierState", { value: (m: string) => m === "AltGraph" });
    return e;
  }
  return new KeyboardEvent("keydown", {
    key,
    code,
    ctrlKey: mods.ctrl,
    shiftKey: mods.shift,
    altKey: mods.alt,
    metaKey: mods.meta,
  });
}

describe("labels", () => {
  it("on Windows the Mac label ⌘⇧T reads Ctrl+Shift+T", () => {
    expect(platformLabel("⌘⇧T", false)).toBe("Ctrl+Shift+T");
    expect(platformLabel("⌘⌥↑", false)).toBe("Ctrl+Alt+↑");
    expect(platformLabel("⌘⇧T", true)).toBe("⌘⇧T");
    expect(handlerLabel("machineTerminal", false, false)).toBe("Ctrl+Shift+T");
    expect(handlerLabel("machineTerminal", false, true)).toBe("");
  });

  it("the dialog rows swap Enter when Enter does not send", () => {
    const rows = dialogRows(false);
    expect(rows.find((r) => r.description === "Send message")?.macLabel).toBe("⌘Enter");
    expect(rows.find((r) => r.description === "Newline")?.macLabel).toBe("Enter / ⇧Enter");
    expect(dialogRows(true).find((r) => r.description === "Send message")?.macLabel).toBe("Enter");
  });

  it("splits labels into alternatives and key caps", () => {
    expect(keyCaps("Ctrl+Shift+T")).toEqual([["Ctrl", "Shift", "T"]]);
    expect(keyCaps("⌘1–9 / ⌘0")).toEqual([["⌘", "1–9"], ["⌘", "0"]]);
    expect(keyCaps("⌃⇧Tab")).toEqual([["⌃", "⇧", "Tab"]]);
  });
});

describe("combo matching", () => {
  const cases: Array<[string, string, KeyboardEvent, typeof win, boolean]> = [
    ["Windows Ctrl+Shift+T", "$mod+Shift+t", key("T", { ctrl: true, shift: true }, "KeyT"), win, true],
    ["Mac needs Meta", "$mod+Shift+t", key("T", { ctrl: true, shift: true }, "KeyT"), mac, false],
    ["an extra modifier refuses", "$mod+k", key("k", { ctrl: true, alt: true }), win, false],
    ["code matches too", "$mod+k", key("л", { ctrl: true }, "k"), win, true],
    ["AltGraph counts as Alt", "$mod+Alt+ArrowUp", key("ArrowUp", { ctrl: true, altGraph: true }), win, true],
    ["AltGraph counts as Control on Windows", "Alt+x", key("x", { altGraph: true }), win, false],
    ["AltGraph is not Control elsewhere", "Alt+x", key("x", { altGraph: true }), { isMac: false, isWindows: false }, true],
    ["comma", "$mod+,", key(",", { ctrl: true }), win, true],
  ];
  it.each(cases)("%s", (_n, combo, e, p, want) => {
    vi.useFakeTimers();
    try {
      const fn = vi.fn();
      createMatcher([[combo, fn]], p)(e);
      expect(fn).toHaveBeenCalledTimes(want ? 1 : 0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("sequences must complete within a second", () => {
    vi.useFakeTimers();
    const fn = vi.fn();
    const m = createMatcher([["g i", fn]], win);
    m(key("g"));
    m(key("i"));
    m(key("g"));
    vi.advanceTimersByTime(1001);
    m(key("i"));
    vi.useRealTimers();
    expect(fn).toHaveBeenCalledTimes(1);
  });

  it("binds the table on the window and fires while typing", () => {
    const handler = vi.fn();
    const off = bindShortcuts(window, () => ({ machineTerminal: handler }), win);
    const input = document.createElement("input");
    document.body.append(input);
    input.dispatchEvent(Object.assign(key("T", { ctrl: true, shift: true }, "KeyT"), {}));
    window.dispatchEvent(key("T", { ctrl: true, shift: true }, "KeyT"));
    off();
    window.dispatchEvent(key("T", { ctrl: true, shift: true }, "KeyT"));
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("terminal chords", () => {
    expect(closeTerminalChord(key("W", { ctrl: true, shift: true }, "KeyW"), false)).toBe(true);
    expect(closeTerminalChord(key("w", { meta: true }, "KeyW"), true)).toBe(true);
    expect(closeTerminalChord(key("w", { ctrl: true }, "KeyW"), false)).toBe(false);
    expect(terminalToggleChord(key("`", { ctrl: true }, "Backquote"))).toBe(true);
    expect(terminalToggleChord(key("`", { ctrl: true, shift: true }, "Backquote"))).toBe(false);
    expect(terminalMaximizeChord(key("Enter", { ctrl: true, shift: true }), false)).toBe(true);
    expect(isComposing({ ...key("a"), key: "a", code: "", shiftKey: false, metaKey: false, altKey: false, ctrlKey: false, keyCode: 229 })).toBe(true);
  });
});

describe("hold-modifier reveal", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = "";
  });

  it("holding Ctrl for 100 ms reveals; Ctrl+Shift or a dialog hides", () => {
    const off = installReveal(window, false);
    window.dispatchEvent(key("Control", { ctrl: true }));
    vi.advanceTimersByTime(99);
    expect(revealStore.getState().revealed).toBe(false);
    vi.advanceTimersByTime(1);
    expect(revealStore.getState().revealed).toBe(true);
    window.dispatchEvent(key("Shift", { ctrl: true, shift: true }));
    expect(revealStore.getState().revealed).toBe(false);

    window.dispatchEvent(key("Control", { ctrl: true }));
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    document.body.append(dialog);
    vi.advanceTimersByTime(100);
    expect(revealStore.getState().revealed).toBe(false);
    window.dispatchEvent(key("Control", { ctrl: true }));
    vi.advanceTimersByTime(100);
    expect(revealStore.getState().revealed).toBe(false);
    off();
  });
});
