import { describe, expect, it } from "vitest";
import { awayFromBottomPx, bottomReachPx, EndFollow, gestureHoldMs, ScrollWatch, userMovedUp } from "./followEnd";

type Step =
  | { scroll: number; up?: boolean }
  | { gesture: number }
  | { hold: boolean }
  | { searching: boolean }
  | { leave: true }
  | { follow: true }
  | { stick: number; at: number; want: boolean };

function run(steps: Step[]): EndFollow {
  const f = new EndFollow();
  for (const s of steps) {
    if ("scroll" in s) f.scrolled(s.up === true, s.scroll);
    else if ("gesture" in s) f.gesture(s.gesture);
    else if ("hold" in s) f.hold(s.hold);
    else if ("searching" in s) f.searching(s.searching);
    else if ("leave" in s) f.leave();
    else if ("follow" in s) f.follow();
    else expect(f.shouldStick(s.stick, s.at)).toBe(s.want);
  }
  return f;
}

describe("following the end of a transcript", () => {
  it.each<[string, Step[], boolean]>([
    ["rows growing below bring the list back down", [{ stick: 300, at: 10, want: true }], true],
    ["at the bottom already (within half a pixel): nothing to do", [{ stick: 0.5, at: 10, want: false }], true],
    ["the user's move up stops following", [{ scroll: 400, up: true }, { stick: 600, at: 10_000, want: false }], false],
    ["a move up that ends within 32 px of the bottom still follows", [{ scroll: bottomReachPx, up: true }, { stick: 5, at: 10_000, want: true }], true],
    ["a scroll back within 32 px follows again", [{ scroll: 400, up: true }, { scroll: bottomReachPx }], true],
    ["33 px above the bottom does not", [{ scroll: 400, up: true }, { scroll: bottomReachPx + 1 }], false],
    ["within 200 ms of a wheel turn up the list is not moved", [{ gesture: 100 }, { stick: 50, at: 100 + gestureHoldMs, want: false }, { stick: 50, at: 101 + gestureHoldMs, want: true }], true],
    ["nor while a touch is down", [{ hold: true }, { stick: 50, at: 10_000, want: false }, { hold: false }, { stick: 50, at: 10_000, want: true }], true],
    ["nor while searching, and reaching the bottom then does not follow", [{ leave: true }, { searching: true }, { scroll: 0 }, { stick: 50, at: 10_000, want: false }], false],
    ["a jump to a found row leaves the end", [{ leave: true }, { stick: 50, at: 10_000, want: false }], false],
    ["Jump to latest follows again and forgets the gesture", [{ gesture: 0 }, { scroll: 500, up: true }, { follow: true }, { stick: 50, at: 1, want: true }], true],
  ])("%s", (_name, steps, following) => {
    expect(run(steps).following).toBe(following);
  });

  it("is away from the bottom for Jump to latest only once it was there, when not following and over 240 px above it", () => {
    const f = new EndFollow();
    f.leave();
    expect(f.away(1000)).toBe(false);
    f.scrolled(false, 0);
    f.scrolled(true, awayFromBottomPx);
    expect(f.away(awayFromBottomPx)).toBe(false);
    expect(f.away(awayFromBottomPx + 1)).toBe(true);
    f.follow();
    expect(f.away(1000)).toBe(false);
  });

  it("reveals the list at its first bottom contact", () => {
    const f = new EndFollow();
    f.scrolled(false, 500);
    expect(f.revealed).toBe(false);
    f.scrolled(false, 10);
    expect(f.revealed).toBe(true);
  });

  it("reveals a list laid out at its bottom without a scroll (its rows fit), not one laid out above it", () => {
    const f = new EndFollow();
    f.laidOut(500);
    expect(f.revealed).toBe(false);
    f.laidOut(0);
    expect(f.revealed).toBe(true);
    expect(f.following).toBe(true);
  });

  it.each([
    ["a move up while the rows kept their height is the user's", { top: 1000, height: 5000 }, { top: 900, height: 5000 }, true],
    ["a move of one pixel is not", { top: 1000, height: 5000 }, { top: 999, height: 5000 }, false],
    ["a move that matches rows measured above is the list's own", { top: 1000, height: 5000 }, { top: 800, height: 4800 }, false],
    ["a move a screen beyond the rows' change is the user's", { top: 3000, height: 5000 }, { top: 1000, height: 4900 }, true],
  ])("%s", (_n, last, at, want) => expect(userMovedUp(last, at, 600)).toBe(want));

  it("takes a press on a row's button for a moment's pause, not for a scroll up; the wheel and the scrollbar scroll", () => {
    const f = new EndFollow();
    f.gesture(100, false);
    expect(f.scrolling(150)).toBe(false);
    expect(f.shouldStick(50, 150)).toBe(false);
    expect(f.gestureLeftMs(150)).toBe(150);
    expect(f.gestureLeftMs(400)).toBe(0);
    f.gesture(1000);
    expect(f.scrolling(1000 + gestureHoldMs)).toBe(true);
    expect(f.scrolling(1001 + gestureHoldMs)).toBe(false);
    f.hold(true);
    expect(f.scrolling(10_000)).toBe(true);
  });
});

describe("telling the user's move up from the list's own", () => {
  type Step = { resized: number } | { listMoved: number } | { top: number; height: number; gesture?: boolean; user: boolean };
  const watch = (steps: Step[]) => {
    const w = new ScrollWatch({ top: 2000, height: 2600 });
    for (const s of steps) {
      if ("resized" in s) w.resized(s.resized);
      else if ("listMoved" in s) w.listMoved(s.listMoved);
      else expect(w.scrolled({ top: s.top, height: s.height }, 600, s.gesture === true), JSON.stringify(s)).toBe(s.user);
    }
  };
  it.each<[string, Step[]]>([
    ["a move up with the rows as they were is the user's", [{ top: 1900, height: 2600, user: true }]],
    ["during a wheel turn even with rows changing", [{ top: 1900, height: 2700, gesture: true, user: true }]],
    // An answered card gave up its buttons while the command's output came in: the rows grew and
    // shrank back, and the list corrected its position in the scroll after.
    ["rows that grew and shrank back between two scrolls make the move the list's", [{ resized: 2720 }, { resized: 2600 }, { top: 1880, height: 2600, user: false }]],
    ["a change carried by the scroll before still counts", [{ top: 2000, height: 2480, user: false }, { top: 1880, height: 2480, user: false }]],
    // Under a flood of rows the list component moved by many screens with no change of height.
    ["the list component's own move, however far, is the list's", [{ listMoved: 200 }, { top: 200, height: 2600, user: false }]],
    ["a move that lands elsewhere is judged as any", [{ listMoved: 1500 }, { top: 200, height: 2600, user: true }]],
    ["the own move is the next scroll's only", [{ listMoved: 1500 }, { top: 1500, height: 2600, user: false }, { top: 200, height: 2600, user: true }]],
    ["a wheel turn up landing there is still the user's", [{ listMoved: 1500 }, { top: 1500, height: 2600, gesture: true, user: true }]],
    [
      "but not two scrolls later",
      [{ top: 2000, height: 2480, user: false }, { top: 2000, height: 2480, user: false }, { top: 1880, height: 2480, user: true }],
    ],
  ])("%s", (_n, steps) => watch(steps));
});
