// Layout preferences that survive a reload: sidebar and overlay state, and three sizes.
import { createStore } from "zustand/vanilla";
import { isNarrowNow, narrowQuery, platform } from "../bridge/platform";
import { keys } from "../storage/keys";
import { clampSize, flagFromRaw, sizeFromRaw, type Bounds } from "../storage/model/records";
import { readRaw, writeRaw } from "../storage/storage";

export const sidebarWidthBounds: Bounds = { min: 200, max: 480, fallback: 248 };
export const sidePanelWidthBounds: Bounds = { min: 260, max: 900, fallback: 280 };
export const chatTerminalHeightBounds: Bounds = { min: 120, max: 2000, fallback: 280 };

export interface LayoutState {
  sidebarOpen: boolean;
  sidePanelOverlayOpen: boolean;
  sidebarWidth: number;
  sidePanelWidth: number;
  chatTerminalHeight: number;
}

function storedLayout(): LayoutState {
  return {
    sidebarOpen: flagFromRaw(readRaw(keys.sidebarOpen), !platform().phone),
    sidePanelOverlayOpen: flagFromRaw(readRaw(keys.sidePanelOverlayOpen), false),
    sidebarWidth: sizeFromRaw(readRaw(keys.sidebarWidth), sidebarWidthBounds),
    sidePanelWidth: sizeFromRaw(readRaw(keys.sidePanelWidth), sidePanelWidthBounds),
    chatTerminalHeight: sizeFromRaw(readRaw(keys.chatTerminalHeight), chatTerminalHeightBounds),
  };
}

export const layoutStore = createStore<LayoutState>(() => ({
  sidebarOpen: true,
  sidePanelOverlayOpen: false,
  sidebarWidth: sidebarWidthBounds.fallback,
  sidePanelWidth: sidePanelWidthBounds.fallback,
  chatTerminalHeight: chatTerminalHeightBounds.fallback,
}));

/** Reads the stored layout preferences (page start). A page that starts in a narrow window
 * starts with the sidebar drawer closed, as a window that becomes narrow closes it: the stored
 * preference is the wide window's. */
export function loadLayout(): void {
  const stored = storedLayout();
  layoutStore.setState(isNarrowNow() ? { ...stored, sidebarOpen: false } : stored);
}

export const sidebar = {
  toggle() {
    const open = !layoutStore.getState().sidebarOpen;
    writeRaw(keys.sidebarOpen, String(open));
    layoutStore.setState({ sidebarOpen: open });
  },
  open() {
    if (layoutStore.getState().sidebarOpen) return;
    sidebar.toggle();
  },
  /** Closes without changing the stored preference (navigation on phones). */
  close() {
    layoutStore.setState({ sidebarOpen: false });
  },
  /** Opens or closes as the stored preference says. */
  restore() {
    layoutStore.setState({ sidebarOpen: storedLayout().sidebarOpen });
  },
};

/** A window that becomes narrow closes the sidebar (it would be a drawer over the content);
 * one that becomes wide again shows it as the stored preference says. */
export function followNarrowWindow(): () => void {
  if (typeof window.matchMedia !== "function") return () => {};
  const mql = window.matchMedia(narrowQuery);
  const change = (e: MediaQueryListEvent) => (e.matches ? sidebar.close() : sidebar.restore());
  mql.addEventListener("change", change);
  return () => mql.removeEventListener("change", change);
}

export const sidePanelOverlay = {
  toggle() {
    const open = !layoutStore.getState().sidePanelOverlayOpen;
    writeRaw(keys.sidePanelOverlayOpen, String(open));
    layoutStore.setState({ sidePanelOverlayOpen: open });
  },
  close() {
    if (!layoutStore.getState().sidePanelOverlayOpen) return;
    writeRaw(keys.sidePanelOverlayOpen, "false");
    layoutStore.setState({ sidePanelOverlayOpen: false });
  },
};

type SizeField = "sidebarWidth" | "sidePanelWidth" | "chatTerminalHeight";

function size(field: SizeField, key: string, bounds: Bounds) {
  return {
    set(value: number) {
      layoutStore.setState({ [field]: clampSize(value, bounds) } as Pick<LayoutState, SizeField>);
    },
    save() {
      writeRaw(key, String(layoutStore.getState()[field]));
    },
    reset() {
      layoutStore.setState({ [field]: bounds.fallback } as Pick<LayoutState, SizeField>);
      writeRaw(key, String(bounds.fallback));
    },
  };
}

export const sidebarWidth = size("sidebarWidth", keys.sidebarWidth, sidebarWidthBounds);
export const sidePanelWidth = size("sidePanelWidth", keys.sidePanelWidth, sidePanelWidthBounds);
export const chatTerminalHeight = size("chatTerminalHeight", keys.chatTerminalHeight, chatTerminalHeightBounds);
