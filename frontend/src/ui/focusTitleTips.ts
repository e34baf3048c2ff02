// A control's `title` shows as a tooltip on visible keyboard focus too, as the page's own
// tooltips do: the browser shows a title only under the mouse. Never on devices without hover,
// and not for a click's focus (that focus is not visible).
import "./tooltip.css";

const edge = 8;
const gap = 6;

export function installFocusTitleTips(win: Window): () => void {
  const doc = win.document;
  let tip: HTMLDivElement | null = null;
  let owner: HTMLElement | null = null;

  const hide = () => {
    tip?.remove();
    tip = null;
    owner = null;
  };

  const place = (el: HTMLElement, bubble: HTMLDivElement) => {
    const r = el.getBoundingClientRect();
    const b = bubble.getBoundingClientRect();
    const left = Math.min(Math.max(edge, r.left + r.width / 2 - b.width / 2), win.innerWidth - edge - b.width);
    // Above the control, or below it where there is no room above.
    const top = r.top - gap - b.height >= edge ? r.top - gap - b.height : Math.min(r.bottom + gap, win.innerHeight - edge - b.height);
    bubble.style.left = `${Math.max(edge, left)}px`;
    bubble.style.top = `${Math.max(edge, top)}px`;
  };

  const onFocusIn = (e: FocusEvent) => {
    hide();
    const el = e.target;
    if (!(el instanceof HTMLElement) || win.matchMedia?.("(hover: none)").matches) return;
    const text = el.getAttribute("title");
    if (!text || !el.matches(":focus-visible")) return;
    const bubble = doc.createElement("div");
    bubble.className = "cx-tip cx-tip-focus";
    bubble.setAttribute("role", "tooltip");
    bubble.textContent = text;
    bubble.style.position = "fixed";
    bubble.style.pointerEvents = "none";
    doc.body.append(bubble);
    place(el, bubble);
    tip = bubble;
    owner = el;
  };
  const onFocusOut = (e: FocusEvent) => {
    if (e.target === owner) hide();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape" && tip) hide();
  };
  doc.addEventListener("focusin", onFocusIn);
  doc.addEventListener("focusout", onFocusOut);
  doc.addEventListener("keydown", onKey, true);
  win.addEventListener("scroll", hide, true);
  win.addEventListener("resize", hide);
  win.addEventListener("pointerdown", hide, true);
  return () => {
    hide();
    doc.removeEventListener("focusin", onFocusIn);
    doc.removeEventListener("focusout", onFocusOut);
    doc.removeEventListener("keydown", onKey, true);
    win.removeEventListener("scroll", hide, true);
    win.removeEventListener("resize", hide);
    win.removeEventListener("pointerdown", hide, true);
  };
}
