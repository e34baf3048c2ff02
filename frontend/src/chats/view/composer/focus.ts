// Moving the focus to the open chat's message box (from the sidebar, or the page-wide shortcut).

/** Focuses the composer's text box; false when there is none or it is locked. */
export function focusComposer(): boolean {
  const box = document.querySelector<HTMLTextAreaElement>(".cx-composer-input");
  if (!box || box.disabled) return false;
  box.focus();
  return true;
}
