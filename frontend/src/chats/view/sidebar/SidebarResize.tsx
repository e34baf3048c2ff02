// The sidebar's right edge, "Resize sidebar": dragging sets the width (saved when the drag
// ends), Left and Right step it by 16 px (saved at once), a double click resets it.
import type { KeyboardEvent, PointerEvent } from "react";
import { sidebarWidth, sidebarWidthBounds } from "../../../stores/layout";
import { followDrag } from "../../../ui/edgeDrag";
import { grownWidth, steppedWidth } from "../model/sidebarWidth";

export function SidebarResize({ width }: { width: number }) {
  const drag = (e: PointerEvent<HTMLDivElement>) => {
    const startWidth = width;
    followDrag(e, (dx) => sidebarWidth.set(grownWidth({ startWidth, wanted: startWidth + dx, windowWidth: window.innerWidth })), () => sidebarWidth.save());
  };
  const key = (e: KeyboardEvent<HTMLDivElement>) => {
    const next = steppedWidth(e.key, width, window.innerWidth);
    if (next === null) return;
    e.preventDefault();
    sidebarWidth.set(next);
    sidebarWidth.save();
  };
  return (
    <div
      className="cx-side-resize"
      role="separator"
      aria-label="Resize sidebar"
      aria-orientation="vertical"
      aria-valuenow={width}
      aria-valuemin={sidebarWidthBounds.min}
      aria-valuemax={sidebarWidthBounds.max}
      tabIndex={0}
      onPointerDown={drag}
      onKeyDown={key}
      onDoubleClick={() => sidebarWidth.reset()}
    />
  );
}
