// Whether the chat search palette is open; the sidebar's button and the page's shortcut set it.
import { createStore } from "zustand/vanilla";

export const searchPaletteStore = createStore<{ open: boolean }>(() => ({ open: false }));

export function setSearchPalette(open: boolean | ((was: boolean) => boolean)): void {
  const was = searchPaletteStore.getState().open;
  const next = typeof open === "function" ? open(was) : open;
  if (next !== was) searchPaletteStore.setState({ open: next });
}
