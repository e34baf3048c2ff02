// Whether a chat's transcript keeps following its end. Only the user leaves the end: the rows
// below growing (a streamed message, rows measured taller than their estimate, a flood of new
// rows) bring the list back down, a move up by the user stops that, and a scroll that ends near
// the bottom takes it up again.

/** A scroll that ends this close to the bottom follows the end again (and reveals the list). */
export const bottomReachPx = 32;
/** Not following and farther than this from the bottom: "Jump to latest" shows. */
export const awayFromBottomPx = 240;
/** How long after a gesture that may scroll up (wheel up, PageUp, Home, ArrowUp, a pointer press)
 * the list is not brought back down: the scroll it makes has not come yet. */
export const gestureHoldMs = 200;
/** The list shows by then even when it never reached its bottom. */
export const revealAfterMs = 500;
/** Closer to the bottom than this, the list is at it. */
const atBottomSlackPx = 0.5;

export class EndFollow {
  #following = true;
  #revealed = false;
  #reachedBottom = false;
  #gestureUntil = -Infinity;
  #held = false;
  #searching = false;

  get following(): boolean {
    return this.#following;
  }

  get revealed(): boolean {
    return this.#revealed;
  }

  /** A gesture that may scroll the list up, at `now`. */
  gesture(now: number): void {
    this.#gestureUntil = Math.max(this.#gestureUntil, now + gestureHoldMs);
  }

  /** A touch (or a press on the scrollbar) is down: the list is not moved under it. */
  hold(on: boolean): void {
    this.#held = on;
  }

  /** The find bar is open: its jumps decide where the list is. */
  searching(on: boolean): void {
    this.#searching = on;
  }

  /** A scroll ended `distance` px from the bottom; `userUp` when the user moved the list up. */
  scrolled(userUp: boolean, distance: number): void {
    if (userUp) this.#following = false;
    if (distance <= bottomReachPx) {
      if (!this.#searching) this.#following = true;
      this.#revealed = true;
      this.#reachedBottom = true;
    }
  }

  reveal(): void {
    this.#revealed = true;
  }

  /** The rows were laid out `distance` px from the bottom. A list that is at its bottom without
   * scrolling (its rows fit, or it was placed there at once) has made its bottom contact too. */
  laidOut(distance: number): void {
    if (distance > bottomReachPx) return;
    this.#revealed = true;
    this.#reachedBottom = true;
  }

  /** Whether the list counts as away from its bottom (for "Jump to latest"), once it was there. */
  away(distance: number): boolean {
    return this.#reachedBottom && !this.#following && distance > awayFromBottomPx;
  }

  /** After the list's size changed, `distance` px from the bottom: whether to move it down. */
  shouldStick(distance: number, now: number): boolean {
    return this.#following && !this.#searching && !this.#held && now > this.#gestureUntil && distance > atBottomSlackPx;
  }

  /** The view moves away from the end on purpose (a jump to a found row). */
  leave(): void {
    this.#following = false;
  }

  /** The user asks for the end ("Jump to latest", a sent prompt). */
  follow(): void {
    this.#following = true;
    this.#gestureUntil = -Infinity;
  }
}

/** Where a scroll left the list: its scroll position and its content's height. */
export interface ScrollMark {
  top: number;
  height: number;
}

/**
 * Whether a move up by more than a pixel was the user's, however it was made (a wheel, a script,
 * the find bar, assistive tools): one while the rows did not grow or shrink, or one by more than a
 * screen beyond what they changed. The list's own moves come with rows that changed height by as
 * much (rows measured above the view, older rows put in front).
 */
export function userMovedUp(last: ScrollMark, at: ScrollMark, viewport: number): boolean {
  const up = last.top - at.top;
  return up > 1 && (at.height === last.height || up > Math.abs(at.height - last.height) + viewport);
}
