// Whether the keyboard shortcuts dialog is open; the page's shortcut and Options → General open it.
import { createStore } from "zustand/vanilla";

export const shortcutsDialogStore = createStore<{ open: boolean }>(() => ({ open: false }));

export function setShortcutsDialog(open: boolean | ((was: boolean) => boolean)): void {
  const was = shortcutsDialogStore.getState().open;
  const next = typeof open === "function" ? open(was) : open;
  if (next !== was) shortcutsDialogStore.setState({ open: next });
}
