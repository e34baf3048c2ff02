// Whether the composer takes the focus as its chat opens. On devices without hover an open
// on-screen keyboard stays open: the composer takes the focus only from another editable
// element. Elsewhere it always does, unless the focus is on an enabled sidebar item, so that
// walking the sidebar with the keyboard is not interrupted, or in a name being edited (a double
// click on a chat's row opens the chat and starts its rename; leaving the field would commit a
// half-typed name). A chat can show up a while after it
// was asked for (a fork, a slow machine): a menu, dialog or popover open anywhere on the page
// then keeps the focus where it is, as taking it would close the one under the pointer (a
// popover that does not take the focus leaves it on its toggle, or on nothing). One still drawn
// while it closes is marked closed and does not count.

import { layerOpen } from "../../../ui/model/openLayer";

/** An element that keeps an on-screen keyboard up: contenteditable, a text area, an input other than a checkbox or radio. */
function isEditable(el: Element | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  if (el.closest('[contenteditable]:not([contenteditable="false"])') !== null) return true;
  if (el instanceof HTMLTextAreaElement) return true;
  return el instanceof HTMLInputElement && el.type !== "checkbox" && el.type !== "radio";
}

export function composerTakesFocus(active: Element | null, noHover: boolean): boolean {
  if (layerOpen()) return false;
  if (active instanceof HTMLElement && active.matches("[data-renaming]")) return false;
  if (noHover) return isEditable(active);
  return !(active instanceof HTMLElement && active.matches("[data-rail-item]:not(:disabled)"));
}

/** Whether a focus decided earlier, when `from` had it, may still be taken now (its box was
 * disabled until then): the focus has not moved on meanwhile and no layer has opened. */
export function focusStillFree(from: Element | null): boolean {
  if (layerOpen()) return false;
  const now = document.activeElement;
  return now === from || now === null || now === document.body;
}
