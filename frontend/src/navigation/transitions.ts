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
  const skipOnPress = (e: PointerEvent) => {
    if (!e.isTrusted) return;
    transition.skipTransition();
  };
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
