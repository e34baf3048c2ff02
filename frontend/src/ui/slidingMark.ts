// The highlight that slides to the selected item of a row (a tab bar, a segmented choice): it
// jumps there on the first showing and with reduced motion, and glides there afterwards.
import { useLayoutEffect, useState, type CSSProperties } from "react";

const slideCurve = "cubic-bezier(0.2, 0.7, 0.2, 1)";

const reducedMotion = () =>
  typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;

/**
 * The mark's place under the selected element: its left edge and width inside the row, `inset`
 * px in from each side. `selected` finds the element; `key` changes when the selection does.
 */
export function useSlidingMark(selected: () => HTMLElement | null | undefined, key: unknown, inset: number, ms: number): CSSProperties | undefined {
  const [place, setPlace] = useState<{ left: number; width: number; glide: boolean } | null>(null);
  useLayoutEffect(() => {
    const measure = (glide: boolean) => {
      const el = selected();
      if (!el) return;
      const left = el.offsetLeft + inset;
      const width = Math.max(0, el.offsetWidth - 2 * inset);
      setPlace((p) => (p && p.left === left && p.width === width ? p : { left, width, glide: glide && p !== null }));
    };
    measure(true);
    // Re-placed without gliding when the window or the element changes size (a web font arriving).
    const onResize = () => measure(false);
    window.addEventListener("resize", onResize);
    const el = selected();
    const observer = el && typeof ResizeObserver !== "undefined" ? new ResizeObserver(onResize) : null;
    if (el) observer?.observe(el);
    return () => {
      window.removeEventListener("resize", onResize);
      observer?.disconnect();
    };
    // The finder is a fresh function each render; the selection is what moves the mark.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, inset]);
  if (!place) return undefined;
  return {
    transform: `translateX(${place.left}px)`,
    width: place.width,
    transition: place.glide && !reducedMotion() ? `transform ${ms}ms ${slideCurve}, width ${ms}ms ${slideCurve}` : "none",
  };
}
