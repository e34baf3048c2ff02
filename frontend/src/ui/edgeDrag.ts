// A drag from a resize edge: the pointer's travel since the press goes to `move`, and `end`
// runs once when the pointer is released (or the drag is cancelled); meanwhile the page shows
// the resize cursor and selects no text.

export function followDrag(
  press: { button: number; clientX: number; clientY: number; preventDefault(): void },
  move: (dx: number, dy: number) => void,
  end: () => void,
): void {
  if (press.button !== 0) return;
  press.preventDefault();
  const root = document.documentElement;
  root.classList.add("cx-resizing");
  const onMove = (m: PointerEvent) => move(m.clientX - press.clientX, m.clientY - press.clientY);
  const onUp = () => {
    window.removeEventListener("pointermove", onMove);
    window.removeEventListener("pointerup", onUp);
    window.removeEventListener("pointercancel", onUp);
    root.classList.remove("cx-resizing");
    end();
  };
  window.addEventListener("pointermove", onMove);
  window.addEventListener("pointerup", onUp);
  window.addEventListener("pointercancel", onUp);
}
