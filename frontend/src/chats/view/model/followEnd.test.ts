import { describe, expect, it } from "vitest";
import { EndFollow, gestureReachMs } from "./followEnd";

type Step =
  | { at: boolean; t: number; back?: boolean }
  | { gesture: number }
  | { hold: boolean; t: number }
  | { leave: true }
  | { follow: true };

function run(steps: Step[]): boolean {
  const f = new EndFollow();
  for (const s of steps) {
    if ("at" in s) {
      const back = f.atBottom(s.at, s.t);
      if (s.back !== undefined) expect(back).toBe(s.back);
    } else if ("gesture" in s) f.gesture(s.gesture);
    else if ("hold" in s) f.hold(s.hold, s.t);
    else if ("leave" in s) f.leave();
    else f.follow();
  }
  return f.following;
}

describe("following the end of a transcript", () => {
  it.each<[string, Step[], boolean]>([
    ["rows growing below move the list off the bottom: it is brought back", [{ at: false, t: 10, back: true }, { at: true, t: 20 }, { at: false, t: 5000, back: true }], true],
    ["a wheel turn just before leaving the bottom is the user's", [{ gesture: 100 }, { at: false, t: 150, back: false }], false],
    ["a gesture long before does not count", [{ gesture: 100 }, { at: false, t: 100 + gestureReachMs + 1, back: true }], true],
    ["a held scrollbar counts however long the drag", [{ hold: true, t: 0 }, { at: false, t: 60_000, back: false }], false],
    ["a released scrollbar still counts for a moment", [{ hold: true, t: 0 }, { hold: false, t: 500 }, { at: false, t: 600, back: false }], false],
    ["back at the bottom follows again", [{ gesture: 0 }, { at: false, t: 1, back: false }, { at: true, t: 2 }, { at: false, t: 5000, back: true }], true],
    ["off the bottom by the user, more growth is not followed", [{ gesture: 0 }, { at: false, t: 1 }, { at: false, t: 5000, back: false }], false],
    ["a jump to a found row leaves the end", [{ leave: true }, { at: false, t: 5000, back: false }], false],
    ["Jump to latest follows again and forgets the gesture", [{ gesture: 0 }, { at: false, t: 1 }, { follow: true }, { at: false, t: 2, back: true }], true],
  ])("%s", (_name, steps, following) => {
    expect(run(steps)).toBe(following);
  });
});
