// The chat list is one Tab stop, as a desktop list is: Tab lands on one of its items (the one
// focused last, else the open chat, else the first) and the arrow keys walk the others
// (useRailKeys). The buttons beside the items are for the pointer; an item's menu opens from the
// item itself with the context-menu key or Shift+F10. Only the items near the visible part are
// drawn: while the stop's item is not, the list itself holds the stop and hands the focus on to
// that item, scrolled in.
import { useEffect, useRef } from "react";

const focusables = "button, a[href], [tabindex]";

/** Makes the list itself the Tab stop (while its stop's item is not drawn), or not. */
function holdStop(list: HTMLElement, on: boolean): void {
  if (!on) list.removeAttribute("tabindex");
  else if (list.tabIndex !== 0) list.tabIndex = 0;
}
const holdsStop = (list: HTMLElement) => list.getAttribute("tabindex") === "0";

export function useRailTabStop(list: HTMLElement | null, openKey: string | null, keys: readonly string[], focus: (key: string) => void): void {
  const last = useRef<string | null>(null);
  const latest = useRef({ keys, focus });
  latest.current = { keys, focus };
  useEffect(() => {
    if (!list) return;
    last.current = openKey;
    const stopKey = () => {
      const listed = latest.current.keys;
      if (last.current !== null && listed.includes(last.current)) return last.current;
      if (openKey !== null && listed.includes(openKey)) return openKey;
      return listed[0] ?? null;
    };
    const apply = () => {
      const drawn = [...list.querySelectorAll<HTMLElement>("[data-rail-item]")];
      const enabled = drawn.filter((el) => !(el as HTMLButtonElement).disabled);
      const want = stopKey();
      const wanted = drawn.find((el) => el.dataset.railItem === want);
      // A chat still being started cannot take the focus: the first item holds the stop for it.
      const stop = wanted ? (enabled.includes(wanted) ? wanted : enabled[0]) : want === null ? enabled[0] : undefined;
      for (const el of list.querySelectorAll<HTMLElement>(focusables)) {
        const tab = el === stop ? 0 : -1;
        if (el.tabIndex !== tab) el.tabIndex = tab;
      }
      holdStop(list, !stop && want !== null);
    };
    const onFocus = (e: FocusEvent) => {
      if (e.target === list) {
        const want = stopKey();
        if (holdsStop(list) && want !== null) latest.current.focus(want);
        return;
      }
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
