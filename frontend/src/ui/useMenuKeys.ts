// The keyboard of a menu the page draws itself: as it opens, the focus goes to its checked item
// (else its first), arrows, Home, End and typed letters move it among the items, Tab closes the
// menu, and when it closes the focus that was in it (or fell to the page's body as its item went
// away) goes back to the control that opened it.
import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";
import { isLetterKey, keptPrefix, menuKeyTarget, typedPrefix } from "./menuKeys";

const itemSelector = '[role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"]';

function itemsOf(menu: HTMLElement): HTMLElement[] {
  return [...menu.querySelectorAll<HTMLElement>(itemSelector)].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.getAttribute("aria-disabled") !== "true",
  );
}

const typingInto = (el: EventTarget | null) => el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement;

export function useMenuKeys({ open, menu, opener, close, typeAhead = true }: {
  open: boolean;
  menu: RefObject<HTMLElement | null>;
  opener: RefObject<HTMLElement | null>;
  close: () => void;
  /** Off where typed letters mean something else in the menu (a search box takes them). */
  typeAhead?: boolean;
}): void {
  const typed = useRef({ text: "", at: -Infinity });

  useEffect(() => {
    const box = menu.current;
    if (!open || !box) return;
    if (!box.contains(document.activeElement)) {
      const items = itemsOf(box);
      (items.find((el) => el.getAttribute("aria-checked") === "true") ?? items[0])?.focus({ preventScroll: true });
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || e.isComposing) return;
      if (e.key === "Tab") {
        opener.current?.focus({ preventScroll: true });
        close();
        return;
      }
      // A search box in the menu keeps its own keys.
      if (typingInto(e.target)) return;
      const items = itemsOf(box);
      const at = items.indexOf(document.activeElement as HTMLElement);
      const labels = items.map((el) => el.textContent ?? "");
      const letter = typeAhead && isLetterKey(e.key);
      const prefix = letter ? typedPrefix(typed.current.text, typed.current.at, e.key, e.timeStamp) : "";
      const to = menuKeyTarget(labels, at, e.key, prefix);
      if (letter) typed.current = { text: keptPrefix(labels, to, prefix, e.key), at: e.timeStamp };
      if (to === null) return;
      e.preventDefault();
      e.stopPropagation();
      items[to]?.focus({ preventScroll: true });
    };
    box.addEventListener("keydown", onKey);
    return () => box.removeEventListener("keydown", onKey);
  }, [open, menu, opener, close, typeAhead]);

  // Once the menu is closed (or its owner gone): its focused item is out of the page by then, and
  // an item that moved the focus on (a find box, a dialog) has done so.
  useLayoutEffect(() => {
    if (!open) return;
    const box = menu.current;
    const back = opener.current;
    return () =>
      queueMicrotask(() => {
        const now = document.activeElement;
        const fell = now === null || now === document.body || !now.isConnected || (box?.contains(now) ?? false);
        if (fell && back?.isConnected) back.focus({ preventScroll: true });
      });
  }, [open, menu, opener]);
}
