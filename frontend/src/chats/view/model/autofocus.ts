// Whether the composer takes the focus as its chat opens. On devices without hover an open
// on-screen keyboard stays open: the composer takes the focus only from another editable
// element. Elsewhere it always does, unless the focus is on an enabled sidebar item, so that
// walking the sidebar with the keyboard is not interrupted.

/** An element that keeps an on-screen keyboard up: contenteditable, a text area, an input other than a checkbox or radio. */
export function isEditable(el: Element | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  if (el.closest('[contenteditable]:not([contenteditable="false"])') !== null) return true;
  if (el instanceof HTMLTextAreaElement) return true;
  return el instanceof HTMLInputElement && el.type !== "checkbox" && el.type !== "radio";
}

export function composerTakesFocus(active: Element | null, noHover: boolean): boolean {
  if (noHover) return isEditable(active);
  return !(active instanceof HTMLElement && active.matches("[data-rail-item]:not(:disabled)"));
}
