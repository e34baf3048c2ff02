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
  #scrollUntil = -Infinity;
  #held = false;
  #searching = false;

  get following(): boolean {
    return this.#following;
  }

  get revealed(): boolean {
    return this.#revealed;
  }

  /** A gesture that may scroll the list up, at `now`; `scrolls` unless it is a press on a row
   * (a button's), which keeps the list where it is for a moment but moves nothing itself. */
  gesture(now: number, scrolls = true): void {
    this.#gestureUntil = Math.max(this.#gestureUntil, now + gestureHoldMs);
    if (scrolls) this.#scrollUntil = Math.max(this.#scrollUntil, now + gestureHoldMs);
  }

  /** Whether a gesture that scrolls is going on at `now` (a touch or the scrollbar held). */
  scrolling(now: number): boolean {
    return this.#held || now <= this.#scrollUntil;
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

  /** How long from `now` the last gesture still keeps the list where it is (0 when none does):
   * what changed meanwhile brings a following list down once that time is over. */
  gestureLeftMs(now: number): number {
    return Math.max(0, this.#gestureUntil - now);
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
    this.#scrollUntil = -Infinity;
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
export function userMovedUp(last: ScrollMark, at: ScrollMark, viewport: number, changed = Math.abs(at.height - last.height)): boolean {
  const up = last.top - at.top;
  return up > 1 && (changed === 0 || up > changed + viewport);
}

/**
 * The scrolls of one list and the changes of its rows' height: a move up is the user's when it
 * comes during a gesture that scrolls (a wheel turn up, an upward key, a touch, the scrollbar
 * held), else when `userMovedUp` says so with the changes of height since the scroll before the
 * last counted: the list's own correction of its position comes in the scroll after the one that
 * carried the change (an answered card giving up its buttons as a command's output comes in),
 * and rows may grow and shrink back between two scrolls.
 */
export class ScrollWatch {
  #last: ScrollMark;
  #height: number;
  /** What changed since the last scroll, and what the last scroll carried. */
  #changed = 0;
  #carried = 0;
  /** Where the list component's own last move left the list, until the next scroll. */
  #ownTop: number | null = null;

  constructor(at: ScrollMark) {
    this.#last = at;
    this.#height = at.height;
  }

  /** The rows' total height is `height` now. */
  resized(height: number): void {
    this.#changed += Math.abs(height - this.#height);
    this.#height = height;
  }

  /** The list component moved the list itself, to `top` (it keeps the rows on screen in place as
   * rows are measured, and under a flood of rows it may move by many screens with no change of
   * height): the scroll that lands there is not the user's. */
  listMoved(top: number): void {
    this.#ownTop = top;
  }

  /** The list scrolled to `at` (`gesture`: during a gesture that scrolls): whether that was the
   * user's move up. */
  scrolled(at: ScrollMark, viewport: number, gesture: boolean): boolean {
    this.resized(at.height);
    const last = this.#last;
    const changed = this.#changed + this.#carried;
    this.#carried = this.#changed;
    this.#changed = 0;
    this.#last = at;
    const own = this.#ownTop !== null && Math.abs(at.top - this.#ownTop) <= 1;
    this.#ownTop = null;
    if (own && !gesture) return false;
    return gesture ? last.top - at.top > 1 : userMovedUp(last, at, viewport, changed);
  }
}
