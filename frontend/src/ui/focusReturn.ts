// Focus for an overlay the page draws itself: it takes the focus when it opens and gives it back
// to what had it (the control that opened it) when it closes, unless the focus has moved on
// elsewhere meanwhile or that control is gone.
import { useEffect, type RefObject } from "react";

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
