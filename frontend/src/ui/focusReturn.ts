// Focus for an overlay the page draws itself: it takes the focus when it opens and gives it back
// to what had it (the control that opened it) when it closes, unless the focus has moved on
// elsewhere meanwhile or that control is gone.
import { useCallback, useEffect, useLayoutEffect, useRef, type RefObject } from "react";

export function useFocusReturn(target: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const box = target.current;
    if (box && !box.contains(document.activeElement)) box.focus({ preventScroll: true });
    return () => {
      const now = document.activeElement;
      const lost = now === null || now === document.body || (box !== null && !box.isConnected) || (box?.contains(now) ?? false);
      if (lost && opener?.isConnected) opener.focus({ preventScroll: true });
    };
    // Once per opening: the box is the same element while it is open.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}

/** For a dialog of the dialog library that has no trigger of its own (opened by a shortcut or
 * by a row's state), whose closing would leave the focus on the page's body: remembers what
 * had the focus when it opened, and gives the handler for its close that focuses that again. */
export function useFocusBackOnClose(open: boolean): (e: Event) => void {
  const opener = useRef<HTMLElement | null>(null);
  // Before the dialog moves the focus in (its own effect runs after this one).
  useLayoutEffect(() => {
    if (open) opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  }, [open]);
  return useCallback((e: Event) => {
    const back = opener.current;
    opener.current = null;
    if (!back?.isConnected) return;
    e.preventDefault();
    back.focus({ preventScroll: true });
  }, []);
}
