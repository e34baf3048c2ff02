// The transcript list follows its end until the user moves away from it: the list's own
// "not at the bottom" after rows grew below brings it back down (on the next frame, once per
// frame however many changes came), and only the user's move up (a wheel turn, key, touch,
// scrollbar drag, or the list scrolled up by other means) stops the following.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import type { VirtuosoHandle } from "react-virtuoso";
import { EndFollow, userMovedUp } from "./model/followEnd";

const upwardKeys = new Set(["ArrowUp", "PageUp", "Home"]);

export interface FollowEnd {
  /** Whether the list follows the end ("Jump to latest" shows when it does not). */
  following: boolean;
  /** For the list: whether new rows scroll it to the end. */
  followOutput: () => "auto" | false;
  /** For the list: its at-the-bottom state changed. */
  atBottomChange: (at: boolean) => void;
  /** The view moves away from the end on purpose. */
  leave: () => void;
  /** The user asks for the end. */
  follow: () => void;
}

export function useFollowEnd(listEl: HTMLElement | null, list: RefObject<VirtuosoHandle | null>, rows: unknown): FollowEnd {
  const [model] = useState(() => new EndFollow());
  const [following, setFollowing] = useState(true);
  const atBottom = useRef(true);
  const frame = useRef(0);

  const backToEnd = useCallback(() => {
    if (frame.current !== 0) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      if (model.following && !atBottom.current) list.current?.scrollToIndex({ index: "LAST", align: "end" });
    });
  }, [model, list]);

  const atBottomChange = useCallback(
    (at: boolean) => {
      atBottom.current = at;
      if (model.atBottom(at, performance.now())) backToEnd();
      setFollowing(model.following);
    },
    [model, backToEnd],
  );

  useEffect(() => {
    if (!listEl) return;
    const now = () => performance.now();
    const onWheel = (e: WheelEvent) => {
      if (e.deltaY < 0) model.gesture(now());
    };
    const onKey = (e: KeyboardEvent) => {
      if (upwardKeys.has(e.key) || (e.key === " " && e.shiftKey)) model.gesture(now());
    };
    const onTouch = () => model.gesture(now());
    // A press on the list itself, not on a row, is a press on its scrollbar.
    const onDown = (e: PointerEvent) => {
      if (e.target === listEl) model.hold(true, now());
    };
    const onUp = () => model.hold(false, now());
    // A move up while the rows did not grow is the user's, however it was made (a script, the
    // find bar, assistive tools), and so is one by more than a screen beyond what the rows' heights
    // changed; the list's own moves come with rows that changed height by as much.
    // Read before the list's own scroll handler draws the rows the scroll brings in: the page is
    // still laid out then, so the reads cost nothing (after that draw, each would lay it out
    // again). Listeners on an ancestor's capture phase run before any on the list itself.
    const ahead = listEl.parentElement ?? listEl;
    let last = { top: listEl.scrollTop, height: listEl.scrollHeight };
    const onScroll = (e: Event) => {
      if (e.target !== listEl) return;
      const at = { top: listEl.scrollTop, height: listEl.scrollHeight };
      if (userMovedUp(last, at, listEl.clientHeight)) model.gesture(now());
      last = at;
    };
    ahead.addEventListener("scroll", onScroll, { passive: true, capture: true });
    listEl.addEventListener("wheel", onWheel, { passive: true });
    listEl.addEventListener("keydown", onKey);
    listEl.addEventListener("touchmove", onTouch, { passive: true });
    listEl.addEventListener("pointerdown", onDown);
    window.addEventListener("pointerup", onUp);
    window.addEventListener("pointercancel", onUp);
    return () => {
      listEl.removeEventListener("wheel", onWheel);
      ahead.removeEventListener("scroll", onScroll, { capture: true });
      listEl.removeEventListener("keydown", onKey);
      listEl.removeEventListener("touchmove", onTouch);
      listEl.removeEventListener("pointerdown", onDown);
      window.removeEventListener("pointerup", onUp);
      window.removeEventListener("pointercancel", onUp);
    };
  }, [listEl, model]);

  // Rows that changed while the list is off the bottom and following (the list reports no new
  // change while it stays off it) bring it back down.
  useEffect(() => {
    if (model.following && !atBottom.current) backToEnd();
  }, [rows, model, backToEnd]);

  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  const followOutput = useCallback((): "auto" | false => (model.following ? "auto" : false), [model]);
  const leave = useCallback(() => {
    model.leave();
    setFollowing(false);
  }, [model]);
  const follow = useCallback(() => {
    model.follow();
    setFollowing(true);
  }, [model]);
  return { following, followOutput, atBottomChange, leave, follow };
}
