// Puts the effective theme on the root element: the chosen appearance, or the system's
// dark-mode preference (followed while the page runs) when the choice is "system".
import type { Appearance } from "../storage/model/settings";

type Theme = "light" | "dark";

const darkQuery = "(prefers-color-scheme: dark)";

function effectiveTheme(appearance: Appearance, systemDark: boolean): Theme {
  if (appearance === "system") return systemDark ? "dark" : "light";
  return appearance;
}

export function applyTheme(appearance: () => Appearance, subscribe: (cb: () => void) => () => void): () => void {
  const root = document.documentElement;
  const mql = typeof window.matchMedia === "function" ? window.matchMedia(darkQuery) : null;
  const update = () => root.setAttribute("data-theme", effectiveTheme(appearance(), mql?.matches ?? false));
  update();
  mql?.addEventListener("change", update);
  const off = subscribe(update);
  return () => {
    mql?.removeEventListener("change", update);
    off();
  };
}

/** The current theme, watching the root's data-theme. */
export function watchTheme(cb: (t: Theme) => void): () => void {
  const root = document.documentElement;
  const read = (): Theme => (root.getAttribute("data-theme") === "dark" ? "dark" : "light");
  const obs = new MutationObserver(() => cb(read()));
  obs.observe(root, { attributes: true, attributeFilter: ["data-theme"] });
  return () => obs.disconnect();
}
