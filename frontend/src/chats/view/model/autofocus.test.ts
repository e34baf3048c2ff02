import { afterEach, describe, expect, it } from "vitest";
import { composerTakesFocus } from "./autofocus";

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
    ["a plain button, touch", `<button data-focus></button>`, true, false],
    ["a sidebar item, touch", `<button data-rail-item="c1" data-focus></button>`, true, false],
    ["a text area, touch", `<textarea data-focus></textarea>`, true, true],
    ["a text input, touch", `<input type="text" data-focus>`, true, true],
    ["a search input, touch", `<input type="search" data-focus>`, true, true],
    ["a checkbox, touch", `<input type="checkbox" data-focus>`, true, false],
    ["a radio, touch", `<input type="radio" data-focus>`, true, false],
    ["inside a contenteditable, touch", `<div contenteditable="true"><span data-focus></span></div>`, true, true],
    ["a contenteditable set false, touch", `<div contenteditable="false" data-focus></div>`, true, false],
  ])("%s", (_name, html, noHover, takes) => {
    expect(composerTakesFocus(focusedIn(html), noHover)).toBe(takes);
  });
});
