// Where the focus goes when the control that had it goes away under an action (a card's buttons
// locked while its answer is sent and the card folded away once answered, "Stop" locked while
// the turn stops, a finished job's button): the page's body is no place for it, so it lands on
// the next sensible element. The action's change plays out over a while (the answer's reply, the
// card's fold), so the focus is watched frame by frame until a moment after the action settled;
// a focus that moves on elsewhere meanwhile ends the watch.

/** How long after the action settled the focus is still watched. */
const landWatchMs = 1000;
/** The longest watch, however long the action takes. */
const landWatchLimitMs = 10_000;

/** Whether the focus has fallen to the page's body (its element was locked, hidden or removed). */
function focusFell(): boolean {
  const now = document.activeElement;
  return now === null || now === document.body || !now.isConnected;
}

const takesFocus = (el: HTMLElement) => el.isConnected && !(el as HTMLButtonElement).disabled;

/** While the action (`settled` once it is over) plays out: when the focus falls, the first of
 * `targets` (asked then) that is in the page and enabled takes it. */
export function landFocus(targets: () => ReadonlyArray<HTMLElement | null | undefined>, settled: Promise<unknown> = Promise.resolve()): void {
  const from = document.activeElement;
  const start = performance.now();
  let endAt = start + landWatchLimitMs;
  void settled.finally(() => {
    endAt = Math.min(endAt, performance.now() + landWatchMs);
  });
  const look = () => {
    const now = document.activeElement;
    if (focusFell()) {
      for (const el of targets()) {
        if (!el || !takesFocus(el)) continue;
        el.focus({ preventScroll: true });
        if (document.activeElement === el) return;
      }
    } else if (now !== from) {
      return;
    }
    if (performance.now() < endAt) requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
}
