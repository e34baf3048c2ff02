// Animated screen changes through the browser's view transitions, when it has them and the
// user does not prefer reduced motion.

export type Direction = "forward" | "back";

interface ViewTransitionLike {
  ready: Promise<void>;
  finished: Promise<void>;
  skipTransition(): void;
}
type StartViewTransition = (cb: () => void) => ViewTransitionLike;

let latest = 0;
let holdWaiters: Array<() => void> = [];
let holding = false;
const holdLimitMs = 400;
const wideDelayMs = 100;

/** A screen that needs its content first holds the incoming animation until it is ready. */
export function holdIncoming(): () => void {
  holding = true;
  return () => {
    holding = false;
    for (const w of holdWaiters.splice(0)) w();
  };
}

// What a press gives the focus to: the element itself or the control it is inside.
const focusable = "button, a[href], input, textarea, select, summary, [tabindex], [contenteditable='true']";

/**
 * A real press during a transition ends it and goes on to the element under the pointer. The
 * browser aimed it at what it hit on the transition's overlay (the screen parts' container),
 * and the click that follows would go there too: both are given to the element under the
 * pointer instead, which gets the focus without scrolling before its click.
 */
function passPressOn(e: PointerEvent, skip: () => void): void {
  if (!e.isTrusted) return;
  skip();
  const aimed = e.target;
  const under = document.elementFromPoint(e.clientX, e.clientY);
  if (!(aimed instanceof Node) || !under || under === aimed || !aimed.contains(under)) return;
  e.stopPropagation();
  // No mouse events of its own (their default would move the focus to the container).
  e.preventDefault();
  const init = { bubbles: true, cancelable: true, composed: true, clientX: e.clientX, clientY: e.clientY, screenX: e.screenX, screenY: e.screenY, button: e.button, buttons: e.buttons, ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, altKey: e.altKey, metaKey: e.metaKey };
  under.dispatchEvent(new PointerEvent("pointerdown", { ...init, pointerId: e.pointerId, pointerType: e.pointerType, isPrimary: e.isPrimary }));
  const click = (c: MouseEvent) => {
    if (!(c.target instanceof Node) || c.target === under || under.contains(c.target) || !c.target.contains(under)) return;
    c.stopPropagation();
    c.preventDefault();
    under.closest<HTMLElement>(focusable)?.focus({ preventScroll: true });
    under.dispatchEvent(new MouseEvent("click", { ...init, clientX: c.clientX, clientY: c.clientY, detail: c.detail }));
  };
  // The click comes in the same task as the release; a press that ends in no click leaves nothing.
  window.addEventListener("click", click, { capture: true, once: true });
  window.addEventListener("pointerup", () => setTimeout(() => window.removeEventListener("click", click, { capture: true })), { capture: true, once: true });
}

function reducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

export function runTransition(direction: Direction, apply: () => void, narrow: boolean): void {
  const doc = document as Document & { startViewTransition?: StartViewTransition };
  if (typeof doc.startViewTransition !== "function" || reducedMotion()) {
    apply();
    return;
  }
  const id = ++latest;
  const root = document.documentElement;
  root.setAttribute("data-screen-motion", direction);
  let transition: ViewTransitionLike;
  try {
    transition = doc.startViewTransition.call(doc, () => {
      apply();
    });
  } catch {
    root.removeAttribute("data-screen-motion");
    apply();
    return;
  }
  const skipOnPress = (e: PointerEvent) => passPressOn(e, () => transition.skipTransition());
  transition.ready
    .then(() => {
      const readyAt = performance.now();
      const animations = document.getAnimations().filter((a) => {
        const target = (a.effect as KeyframeEffect | null)?.pseudoElement ?? "";
        return narrow ? target.startsWith("::view-transition") : target.startsWith("::view-transition-new(screen)");
      });
      for (const a of animations) a.pause();
      const play = () => {
        for (const a of animations) a.play();
      };
      const afterHold = holding
        ? Promise.race([new Promise<void>((r) => holdWaiters.push(r)), new Promise<void>((r) => setTimeout(r, holdLimitMs))])
        : Promise.resolve();
      // The delay counts from ready, so a hold longer than it adds nothing after its end.
      void afterHold.then(() => setTimeout(play, narrow ? 0 : Math.max(0, wideDelayMs - (performance.now() - readyAt))));
      window.addEventListener("pointerdown", skipOnPress, { capture: true, once: true });
    })
    .catch(() => {});
  transition.finished
    .catch(() => {})
    .finally(() => {
      window.removeEventListener("pointerdown", skipOnPress, { capture: true });
      if (id !== latest) return;
      root.removeAttribute("data-screen-motion");
      holding = false;
      holdWaiters = [];
    });
}
