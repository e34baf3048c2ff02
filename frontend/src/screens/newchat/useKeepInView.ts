// On a touch screen the on-screen keyboard takes part of the window: the new chat screen's
// composer is scrolled into view when it takes the focus, and again, while it has the focus,
// when the visible part of the window changes size or the screen's layout moves it (a line that
// arrives above it, such as the worktree choice once the folder's check answers, pushed it
// under the keyboard).
import { useEffect, type RefObject } from "react";
import { platform } from "../../bridge/platform";

export function useKeepInView(area: RefObject<HTMLElement | null>, selector: string): void {
  useEffect(() => {
    const el = area.current;
    if (!el || !platform().noHover) return;
    const show = () => el.querySelector(selector)?.scrollIntoView({ block: "nearest" });
    const keep = () => {
      if (el.contains(document.activeElement)) show();
    };
    const viewport = window.visualViewport;
    // The column that holds the area grows as lines arrive above it; the area itself as the
    // message grows.
    const layout = new ResizeObserver(keep);
    layout.observe(el);
    if (el.parentElement) layout.observe(el.parentElement);
    el.addEventListener("focusin", show);
    viewport?.addEventListener("resize", keep);
    return () => {
      el.removeEventListener("focusin", show);
      viewport?.removeEventListener("resize", keep);
      layout.disconnect();
    };
  }, [area, selector]);
}
