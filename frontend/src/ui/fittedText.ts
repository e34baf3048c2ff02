// Text shortened to the width its box has, measured in the box's own font: a path that ends
// where the box does stays readable at its end whatever the window's width or the font.
import { useLayoutEffect, useState, type RefObject } from "react";

let canvas: CanvasRenderingContext2D | null | undefined;
function context(): CanvasRenderingContext2D | null {
  if (canvas === undefined) canvas = document.createElement("canvas").getContext("2d");
  return canvas;
}

/** The font of `el` in the canvas form (the shorthand is empty in some engines). */
function fontOf(style: CSSStyleDeclaration): string {
  return style.font || `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
}

/** A test whether a text fits in the content box of `el`, or null when it cannot be measured
 * (not laid out yet). */
function fitsIn(el: HTMLElement): ((text: string) => boolean) | null {
  const ctx = context();
  const style = getComputedStyle(el);
  const room = el.clientWidth - parseFloat(style.paddingLeft || "0") - parseFloat(style.paddingRight || "0");
  if (!ctx || room <= 0) return null;
  ctx.font = fontOf(style);
  const spacing = parseFloat(style.letterSpacing) || 0;
  return (text) => ctx.measureText(text).width + spacing * text.length <= room;
}

/** The path shortened from the left: whole leading segments become "…/" until `fits` takes
 * it (the caller measures the text in its box), keeping a leading "/". */
export function shortenPath(path: string, fits: (text: string) => boolean): string {
  if (fits(path)) return path;
  const lead = path.startsWith("/") ? "/" : "";
  const segments = path.slice(lead.length).split("/");
  for (let drop = 1; drop < segments.length; drop += 1) {
    const candidate = `${lead}…/${segments.slice(drop).join("/")}`;
    if (fits(candidate)) return candidate;
  }
  return `${lead}…/${segments[segments.length - 1] ?? ""}`;
}

/**
 * `shorten(fits)` for the width of `ref`'s box, made again when the box is resized; the
 * unshortened text (`whole`) until the box is laid out. A new `key` (by default the text) is
 * measured again.
 */
export function useFittedText(
  ref: RefObject<HTMLElement | null>, whole: string, shorten: (fits: (text: string) => boolean) => string, key = whole,
): string {
  const [shown, setShown] = useState(whole);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    const fit = () => {
      const fits = fitsIn(el);
      setShown(fits ? shorten(fits) : whole);
    };
    fit();
    // The page's own fonts may arrive after the first layout and change every width.
    let live = true;
    document.fonts?.ready.then(() => live && fit(), () => {});
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(fit) : null;
    observer?.observe(el);
    return () => {
      live = false;
      observer?.disconnect();
    };
    // `shorten` is made anew by each render; `whole` names what it shortens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ref, key]);
  return shown;
}
