// Moving the focus to the open chat's message box (from the sidebar, or the page-wide shortcut).

/** The open chat's message box, when one is drawn. */
export const composerBox = (): HTMLTextAreaElement | null => document.querySelector<HTMLTextAreaElement>(".cx-composer-input");

/** Focuses the composer's text box; false when there is none or it is locked. */
export function focusComposer(): boolean {
  const box = composerBox();
  if (!box || box.disabled) return false;
  box.focus();
  return true;
}
