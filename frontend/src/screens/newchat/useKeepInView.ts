// On a touch screen the on-screen keyboard takes part of the window: the new chat screen's
// composer is scrolled into view when it takes the focus, and again when the visible part of
// the window changes size while it has the focus.
import { useEffect, type RefObject } from "react";
import { platform } from "../../bridge/platform";

export function useKeepInView(area: RefObject<HTMLElement | null>, selector: string): void {
  useEffect(() => {
    const el = area.current;
    if (!el || !platform().noHover) return;
    const show = () => el.querySelector(selector)?.scrollIntoView({ block: "nearest" });
    const onResize = () => {
      if (el.contains(document.activeElement)) show();
    };
    const viewport = window.visualViewport;
    el.addEventListener("focusin", show);
    viewport?.addEventListener("resize", onResize);
    return () => {
      el.removeEventListener("focusin", show);
      viewport?.removeEventListener("resize", onResize);
    };
  }, [area, selector]);
}
