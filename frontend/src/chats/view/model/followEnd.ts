// Whether a chat's transcript keeps following its end. Only the user leaves the end: the list
// also reports that it is no longer at the bottom when the rows below grow (a streamed message,
// rows measured taller than their estimate, a flood of new rows), and that must bring the list
// back down, not stop the following.

/** How long after a gesture (wheel, key, touch, the released scrollbar) a move away from the
 * end counts as the user's. */
export const gestureReachMs = 1000;

export class EndFollow {
  #following = true;
  #gestureUntil = -Infinity;
  #held = false;

  get following(): boolean {
    return this.#following;
  }

  /** A user gesture that may move the list away from the end, at `now`. */
  gesture(now: number): void {
    this.#gestureUntil = Math.max(this.#gestureUntil, now + gestureReachMs);
  }

  /** The scrollbar (or the list) is held by the pointer: every move until release is the user's. */
  hold(on: boolean, now: number): void {
    this.#held = on;
    if (!on) this.gesture(now);
  }

  /** The list says whether it is at the bottom; true when the list should be brought back to it. */
  atBottom(at: boolean, now: number): boolean {
    if (at) {
      this.#following = true;
      return false;
    }
    if (this.#held || now <= this.#gestureUntil) this.#following = false;
    return this.#following;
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
