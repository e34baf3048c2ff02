// The open chat's highlight: one overlay under the rows that moves to the open row with a 200 ms
// transition (none on its first placement) and follows the rail's layout and size changes.
import { useLayoutEffect, useRef, useState } from "react";

interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export function OpenHighlight({ container, openKey }: { container: HTMLElement | null; openKey: string | null }) {
  const [box, setBox] = useState<Box | null>(null);
  const placed = useRef(false);
  useLayoutEffect(() => {
    if (!container) return;
    const place = () => {
      const row = openKey === null ? null : [...container.querySelectorAll<HTMLElement>("[data-rail-item]")].find((el) => el.dataset.railItem === openKey);
      if (!row) {
        setBox(null);
        return;
      }
      const c = container.getBoundingClientRect();
      const r = row.getBoundingClientRect();
      const next = { x: r.left - c.left + container.scrollLeft, y: r.top - c.top + container.scrollTop, w: r.width, h: r.height };
      setBox((b) => (b && b.x === next.x && b.y === next.y && b.w === next.w && b.h === next.h ? b : next));
    };
    place();
    if (typeof ResizeObserver !== "function") return;
    const ro = new ResizeObserver(place);
    ro.observe(container);
    for (const child of container.children) ro.observe(child);
    const mo = new MutationObserver(place);
    mo.observe(container, { childList: true, subtree: true });
    return () => {
      ro.disconnect();
      mo.disconnect();
    };
  }, [container, openKey]);
  const animate = placed.current;
  useLayoutEffect(() => {
    placed.current = box !== null;
  }, [box]);
  if (!box) return null;
  return (
    <div
      className="cx-side-highlight"
      aria-hidden="true"
      data-animated={animate ? "" : undefined}
      style={{ transform: `translate(${box.x}px, ${box.y}px)`, width: box.w, height: box.h }}
    />
  );
}
