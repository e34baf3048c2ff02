// The hand-off from the new chat screen to the chat it started: a copy of the composer box flies
// to the first user bubble of the new transcript, or fades upwards when none shows in time.
const easing = "cubic-bezier(0.2, 0.7, 0.2, 1)";
const waitMs = 750;
const flyMs = 340;

const reducedMotion = () => typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;

export interface HandOffBox {
  rect: DOMRect;
  radius: string;
  border: string;
  background: string;
  color: string;
}

/** What the copy needs of the box, read while the box is still on screen. */
export function measureBox(box: HTMLElement): HandOffBox {
  const cs = getComputedStyle(box);
  return { rect: box.getBoundingClientRect(), radius: cs.borderRadius, border: cs.borderColor, background: cs.backgroundColor, color: cs.color };
}

export function handOff(from: HandOffBox, text: string): void {
  if (text.trim() === "" || reducedMotion() || typeof document.body.animate !== "function") return;
  const r = from.rect;
  const ghost = document.createElement("div");
  ghost.textContent = text;
  ghost.setAttribute("aria-hidden", "true");
  Object.assign(ghost.style, {
    position: "fixed", left: `${r.left}px`, top: `${r.top}px`, width: `${r.width}px`, height: `${r.height}px`,
    boxSizing: "border-box", padding: "8px 12px", borderRadius: from.radius, border: `1px solid ${from.border}`,
    background: from.background, color: from.color, font: "14px/22px var(--cx-font-sans, sans-serif)",
    whiteSpace: "pre-wrap", overflow: "hidden", zIndex: "2147483647", pointerEvents: "none",
  });
  document.body.appendChild(ghost);
  const done = () => ghost.remove();
  const since = performance.now();
  const seek = () => {
    const bubbles = document.querySelectorAll<HTMLElement>("[data-user-bubble]");
    const bubble = bubbles[bubbles.length - 1];
    if (bubble) {
      const to = bubble.getBoundingClientRect();
      const bg = getComputedStyle(bubble).backgroundColor;
      bubble.animate([{ opacity: 0 }, { opacity: 0, offset: 0.8 }, { opacity: 1 }], { duration: flyMs });
      const fly = ghost.animate(
        [
          { left: `${r.left}px`, top: `${r.top}px`, width: `${r.width}px`, height: `${r.height}px` },
          { left: `${to.left}px`, top: `${to.top}px`, width: `${to.width}px`, height: `${to.height}px`, background: `color-mix(in srgb, ${bg} 80%, transparent)` },
        ],
        { duration: flyMs, easing, fill: "forwards" },
      );
      fly.finished
        .then(() => ghost.animate([{ opacity: 1 }, { opacity: 0 }], { duration: 120, fill: "forwards" }).finished)
        .then(done, done);
      return;
    }
    if (performance.now() - since > waitMs) {
      ghost
        .animate([{ opacity: 1, transform: "none" }, { opacity: 0, transform: "translateY(-8px)" }], { duration: 200, fill: "forwards" })
        .finished.then(done, done);
      return;
    }
    requestAnimationFrame(seek);
  };
  requestAnimationFrame(seek);
}
