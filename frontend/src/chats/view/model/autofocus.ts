// Whether the composer takes the focus as its chat opens. On devices without hover an open
// on-screen keyboard stays open: the composer takes the focus only from another editable
// element. Elsewhere it always does, unless the focus is on an enabled sidebar item, so that
// walking the sidebar with the keyboard is not interrupted. A chat can show up a while after it
// was asked for (a fork, a slow machine): a menu or dialog opened meanwhile keeps the focus, as
// taking it would close the menu under the pointer. One still drawn while it closes is marked
// closed and does not count.

/** An element that keeps an on-screen keyboard up: contenteditable, a text area, an input other than a checkbox or radio. */
export function isEditable(el: Element | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  if (el.closest('[contenteditable]:not([contenteditable="false"])') !== null) return true;
  if (el instanceof HTMLTextAreaElement) return true;
  return el instanceof HTMLInputElement && el.type !== "checkbox" && el.type !== "radio";
}

const openLayer = ["menu", "dialog", "alertdialog"].map((r) => `[role="${r}"]:not([data-state="closed"])`).join(", ");

/** Whether the element is inside a menu or dialog that is open. */
function inOpenLayer(el: Element | null): boolean {
  return el instanceof Element && el.closest(openLayer) !== null;
}

export function composerTakesFocus(active: Element | null, noHover: boolean): boolean {
  if (inOpenLayer(active)) return false;
  if (noHover) return isEditable(active);
  return !(active instanceof HTMLElement && active.matches("[data-rail-item]:not(:disabled)"));
}
