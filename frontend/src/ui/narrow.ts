// Whether the window is narrow, following resizes (a small module: title bars in the entry
// chunk use it without pulling in the menus).
import { useSyncExternalStore } from "react";
import { narrowQuery } from "../bridge/platform";

function subscribeNarrow(cb: () => void): () => void {
  if (typeof window.matchMedia !== "function") return () => {};
  const mql = window.matchMedia(narrowQuery);
  mql.addEventListener("change", cb);
  return () => mql.removeEventListener("change", cb);
}
const narrowNow = () => typeof window.matchMedia === "function" && window.matchMedia(narrowQuery).matches;
export const useNarrow = () => useSyncExternalStore(subscribeNarrow, narrowNow);
