// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { composerTakesFocus, focusStillFree } from "./autofocus";

afterEach(() => {
  document.body.innerHTML = "";
});

/** The element marked `data-focus` in the markup, or the body when none is. */
function focusedIn(html: string): Element {
  document.body.innerHTML = html;
  return document.querySelector("[data-focus]") ?? document.body;
}

describe("the composer's focus when its chat opens", () => {
  it.each([
    // markup with the focused element, device without hover, takes the focus
    ["nothing focused", "", false, true],
    ["nothing focused, touch", "", true, false],
    ["a sidebar item", `<button data-rail-item="c1" data-focus></button>`, false, false],
    ["a disabled sidebar item", `<button data-rail-item="c1" disabled data-focus></button>`, false, true],
    ["a plain button", `<button data-focus></button>`, false, true],
    ["a name being edited", `<input aria-label="Chat name" data-renaming data-focus>`, false, false],
    ["a name being edited, touch", `<input aria-label="Chat name" data-renaming data-focus>`, true, false],
    ["a plain button, touch", `<button data-focus></button>`, true, false],
    ["a sidebar item, touch", `<button data-rail-item="c1" data-focus></button>`, true, false],
    ["a text area, touch", `<textarea data-focus></textarea>`, true, true],
    ["a text input, touch", `<input type="text" data-focus>`, true, true],
    ["a search input, touch", `<input type="search" data-focus>`, true, true],
    ["a checkbox, touch", `<input type="checkbox" data-focus>`, true, false],
    ["a radio, touch", `<input type="radio" data-focus>`, true, false],
    ["inside a contenteditable, touch", `<div contenteditable="true"><span data-focus></span></div>`, true, true],
    ["a contenteditable set false, touch", `<div contenteditable="false" data-focus></div>`, true, false],
    // A menu or dialog opened while the chat was on its way keeps the focus; one closing does not.
    ["an item of an open menu", `<div role="menu" data-state="open"><div role="menuitem" data-focus></div></div>`, false, false],
    ["an open menu itself", `<div role="menu" data-state="open" tabindex="-1" data-focus></div>`, false, false],
    ["a menu without a state (a sheet)", `<div role="menu"><button role="menuitem" data-focus></button></div>`, false, false],
    ["an item of a closing menu", `<div role="menu" data-state="closed"><div role="menuitem" data-focus></div></div>`, false, true],
    ["a button of a dialog", `<div role="alertdialog" aria-modal="true"><button data-focus></button></div>`, false, false],
    ["the field of a dialog, touch", `<div role="dialog" aria-modal="true"><input type="text" data-focus></div>`, true, false],
    // A popover that left the focus on its toggle, or on nothing, keeps it too.
    ["the toggle of an open popover", `<button aria-expanded="true" data-focus></button><div role="dialog" data-state="open"></div>`, false, false],
    ["nothing focused, a popover open", `<div role="dialog" data-state="open"></div>`, false, false],
    ["a button, a popover closing", `<button data-focus></button><div role="dialog" data-state="closed"></div>`, false, true],
  ])("%s", (_name, html, noHover, takes) => {
    expect(composerTakesFocus(focusedIn(html), noHover)).toBe(takes);
  });
});

describe("a focus decided as the chat opened, taken once its box is enabled", () => {
  it.each([
    // markup, where the focus is by then (the element marked `data-now`, else the body), taken
    ["the focus stayed where it was", `<button data-from data-now></button>`, true],
    ["the focus went back to the page", `<button data-from></button>`, true],
    ["the focus moved to another control", `<button data-from></button><button data-now></button>`, false],
    ["a popover opened, the focus stayed", `<button data-from data-now></button><div role="dialog" data-state="open"></div>`, false],
    ["a popover opened, nothing focused", `<button data-from></button><div role="dialog" data-state="open"></div>`, false],
    ["a menu closing, the focus stayed", `<button data-from data-now></button><div role="menu" data-state="closed"></div>`, true],
  ])("%s", (_name, html, taken) => {
    document.body.innerHTML = html;
    document.querySelector<HTMLElement>("[data-now]")?.focus();
    expect(focusStillFree(document.querySelector("[data-from]"))).toBe(taken);
  });
});
