// Where the toast stack sits while a conversation is open: 12 px above the composer box,
// centred on it in windows wider than 600 px, and above any unanswered approval card that the
// stack would cover there (its buttons are what the user needs next).

export const toastGapAboveComposer = 12;
const centreOnComposerMinWidth = 600;
export const defaultToastBottom = "calc(24px + var(--cx-safe-bottom))";

export interface Placement {
  bottom: string;
  left: number | null;
}

/** The height a toast pill takes, with room for the stack's edge. */
export const toastBandHeight = 48;

/**
 * The top of what the toast stack must stay above: the composer's top, raised past every box in
 * `keepClear` (viewport rectangles) that the stack's band would overlap, but never so high that
 * the stack leaves the column (`columnTop`).
 */
export function clearTop(composerTop: number, keepClear: ReadonlyArray<{ top: number; bottom: number }>, columnTop: number): number {
  let top = composerTop;
  for (let moved = true; moved; ) {
    moved = false;
    const bandTop = top - toastGapAboveComposer - toastBandHeight;
    for (const r of keepClear) {
      if (r.bottom > bandTop && r.top < top) {
        top = r.top;
        moved = true;
      }
    }
  }
  return Math.max(top, columnTop + toastGapAboveComposer + toastBandHeight);
}

export function placeAboveComposer(
  windowWidth: number,
  windowHeight: number,
  box: { top: number; left: number; width: number } | null,
): Placement {
  if (!box) return { bottom: defaultToastBottom, left: null };
  const bottom = Math.round(windowHeight - box.top + toastGapAboveComposer);
  const left = windowWidth > centreOnComposerMinWidth ? Math.round(box.left + box.width / 2) : null;
  return { bottom: `${bottom}px`, left };
}

/** The composer box: from the message box up to the first ancestor with a visible top border. */
export function findComposerBox(column: Element): Element | null {
  const message = column.querySelector('textarea[aria-label="Message"]');
  let el: Element | null = message;
  while (el && el !== column) {
    const style = getComputedStyle(el);
    if (style.borderTopStyle !== "none" && parseFloat(style.borderTopWidth) > 0) return el;
    el = el.parentElement;
  }
  return null;
}
