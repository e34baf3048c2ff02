// What the browser preview shows, page-wide: the chat it belongs to and its address, or nothing.
// Opening replaces it; closing clears it.
import { createStore } from "zustand/vanilla";

export interface PreviewTarget {
  hostId: string;
  sessionId: string;
  url: string;
}

export const previewTargetStore = createStore<{ target: PreviewTarget | null }>(() => ({ target: null }));

export const openPreview = (target: PreviewTarget) => previewTargetStore.setState({ target });
export const closePreview = () => previewTargetStore.setState({ target: null });
