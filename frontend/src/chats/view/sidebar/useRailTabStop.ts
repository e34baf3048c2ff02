// The chat list is one Tab stop, as a desktop list is: Tab lands on one of its items (the one
// focused last, else the open chat, else the first) and the arrow keys walk the others
// (useRailKeys). The buttons beside the items are for the pointer; an item's menu opens from the
// item itself with the context-menu key or Shift+F10.
import { useEffect, useRef } from "react";

const focusables = "button, a[href], [tabindex]";

export function useRailTabStop(list: HTMLElement | null, openKey: string | null): void {
  const last = useRef<string | null>(null);
  useEffect(() => {
    if (!list) return;
    last.current = openKey;
    const apply = () => {
      const items = [...list.querySelectorAll<HTMLElement>("[data-rail-item]")].filter((el) => !(el as HTMLButtonElement).disabled);
      const stop = items.find((el) => el.dataset.railItem === last.current) ?? items.find((el) => el.dataset.railItem === openKey) ?? items[0];
      for (const el of list.querySelectorAll<HTMLElement>(focusables)) {
        const want = el === stop ? 0 : -1;
        if (el.tabIndex !== want) el.tabIndex = want;
      }
    };
    const onFocus = (e: FocusEvent) => {
      const item = e.target instanceof Element ? e.target.closest<HTMLElement>("[data-rail-item]") : null;
      if (!item || item.dataset.railItem === last.current) return;
      last.current = item.dataset.railItem ?? null;
      apply();
    };
    apply();
    // Rows come and go (and their menus' buttons come once a row is hovered or focused).
    const watch = new MutationObserver(apply);
    watch.observe(list, { childList: true, subtree: true });
    list.addEventListener("focusin", onFocus);
    return () => {
      watch.disconnect();
      list.removeEventListener("focusin", onFocus);
    };
  }, [list, openKey]);
}
