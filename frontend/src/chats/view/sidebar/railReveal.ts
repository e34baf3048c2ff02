// The rail draws only the groups near its visible part, so an item the keyboard goes to may not
// be drawn yet: it is scrolled into view first and focused once drawn.
import type { RefObject } from "react";
import type { VirtuosoHandle } from "react-virtuoso";

/** How many frames to wait for a scrolled-to item to be drawn before giving up. */
const framesToDraw = 30;

export const drawnItem = (root: HTMLElement, key: string): HTMLElement | undefined =>
  [...root.querySelectorAll<HTMLElement>("[data-rail-item]")].find((el) => el.dataset.railItem === key);

/** Focuses the rail item `key`, scrolling its group (at `group`) in first when it is not drawn. */
export function focusRailItem(root: HTMLElement, list: RefObject<VirtuosoHandle | null>, group: number | undefined, key: string): void {
  const now = drawnItem(root, key);
  if (now) {
    now.focus();
    return;
  }
  if (group === undefined || !list.current) return;
  list.current.scrollIntoView({ index: group, behavior: "auto" });
  let left = framesToDraw;
  const tryFocus = () => {
    const el = drawnItem(root, key);
    if (el) {
      el.focus();
      el.scrollIntoView({ block: "nearest" });
      return;
    }
    if (--left > 0) requestAnimationFrame(tryFocus);
  };
  requestAnimationFrame(tryFocus);
}

/** Each rail item's group in the drawn list: its project, or (a flat list) the item itself. */
export function railGroups(items: readonly { key: string; kind: string }[]): Map<string, number> {
  const out = new Map<string, number>();
  const grouped = items.some((x) => x.kind === "project");
  let group = -1;
  items.forEach((x, i) => {
    if (!grouped) group = i;
    else if (x.kind === "project") group += 1;
    out.set(x.key, group);
  });
  return out;
}
