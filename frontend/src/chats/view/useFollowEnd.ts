// The transcript list follows its end until the user moves away from it: when the list's size
// changes while it follows, it is brought back down (on the next frame, once per frame however
// many changes came), and only the user's move up (a wheel turn, key, touch, scrollbar drag, or
// the list scrolled up by other means) stops the following. The list stays hidden until it
// first reaches its bottom (by a scroll, or laid out there), or for half a second at most.
// Rows that change within the moment after a gesture (a press on a row's button: "Allow once",
// an answer) are brought down once that moment is over, unless the gesture did move the list up.
// The list is brought down by its own scroll position, not by the list component's scroll to
// its last row: that one scrolls there again when rows change size within a moment after it,
// which took back a wheel turn up that came in that moment (the rows it brought in were measured).
import { useCallback, useEffect, useRef, useState } from "react";
import { EndFollow, revealAfterMs, ScrollWatch } from "./model/followEnd";

const upwardKeys = new Set(["ArrowUp", "PageUp", "Home"]);

interface FollowEnd {
  /** Whether the list follows the end. */
  following: boolean;
  /** Not following and well above the bottom: "Jump to latest" shows. */
  away: boolean;
  /** The list has been shown (its first positioning is over). */
  revealed: boolean;
  /** For the list: its total height changed. */
  sizeChanged: () => void;
  /** The view moves away from the end on purpose. */
  leave: () => void;
  /** The view shows the list now, wherever it is. */
  reveal: () => void;
  /** The user asks for the end. */
  follow: () => void;
}

const distanceOf = (el: HTMLElement) => el.scrollHeight - el.clientHeight - el.scrollTop;

/** Calls `moved` with where each scrollBy on the list's scroller left it: the list component moves
 * its scroller only that way (its fix of the rows' place as they are measured; a scroll to a row
 * is the view's own call). Returns the undo. */
function watchOwnMoves(el: HTMLElement, moved: (top: number) => void): () => void {
  const scrollBy = el.scrollBy.bind(el) as (...args: Parameters<HTMLElement["scrollBy"]>) => void;
  el.scrollBy = ((...args: Parameters<HTMLElement["scrollBy"]>) => {
    scrollBy(...args);
    moved(el.scrollTop);
  }) as HTMLElement["scrollBy"];
  return () => {
    delete (el as Partial<Pick<HTMLElement, "scrollBy">>).scrollBy;
  };
}

export function useFollowEnd(listEl: HTMLElement | null, rows: unknown, searching: boolean): FollowEnd {
  const [model] = useState(() => new EndFollow());
  const [shown, setShown] = useState({ following: true, away: false, revealed: false });
  const frame = useRef(0);
  const watchRef = useRef<ScrollWatch | null>(null);
  useEffect(() => model.searching(searching), [model, searching]);

  const publish = useCallback(() => {
    const away = listEl ? model.away(distanceOf(listEl)) : false;
    setShown((s) =>
      s.following === model.following && s.away === away && s.revealed === model.revealed ? s : { following: model.following, away, revealed: model.revealed },
    );
  }, [model, listEl]);

  // Brings a following list down on the next frame, by the rows as they are drawn then: the list
  // tells its new height before its rows are in the page. A gesture's moment still going on then
  // puts the move off to its end.
  const afterGesture = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const backToEnd = useCallback(() => {
    if (!listEl) return;
    const settle = () => {
      if (frame.current !== 0 || !model.following) return;
      frame.current = requestAnimationFrame(() => {
        frame.current = 0;
        const now = performance.now();
        watchRef.current?.resized(listEl.scrollHeight);
        if (model.shouldStick(distanceOf(listEl), now)) return listEl.scrollTo({ top: listEl.scrollHeight });
        const left = model.gestureLeftMs(now);
        if (left === 0 || !model.following) return;
        clearTimeout(afterGesture.current);
        afterGesture.current = setTimeout(settle, left + 1);
      });
    };
    settle();
  }, [model, listEl]);

  const sizeChanged = useCallback(() => {
    if (listEl) watchRef.current?.resized(listEl.scrollHeight);
    if (listEl) model.laidOut(distanceOf(listEl));
    backToEnd();
    publish();
  }, [model, listEl, backToEnd, publish]);

  useEffect(() => {
    if (!listEl) return;
    const now = () => performance.now();
    const onWheel = (e: WheelEvent) => {
      if (e.deltaY < 0) model.gesture(now());
    };
    const onKey = (e: KeyboardEvent) => {
      if (upwardKeys.has(e.key) || (e.key === " " && e.shiftKey)) model.gesture(now());
    };
    const onTouch = (down: boolean) => () => model.hold(down);
    const touchStart = onTouch(true);
    const touchEnd = onTouch(false);
    const onDown = (e: PointerEvent) => {
      // A press on the list itself, not on a row, is a press on its scrollbar: held like a touch.
      const scrollbar = e.target === listEl;
      model.gesture(now(), scrollbar);
      if (scrollbar) model.hold(true);
    };
    const onUp = () => model.hold(false);
    // Read before the list's own scroll handler draws the rows the scroll brings in: the page is
    // still laid out then, so the reads cost nothing (after that draw, each would lay it out
    // again). Listeners on an ancestor's capture phase run before any on the list itself.
    const ahead = listEl.parentElement ?? listEl;
    const watch = new ScrollWatch({ top: listEl.scrollTop, height: listEl.scrollHeight });
    watchRef.current = watch;
    // The list component's own moves are noted as such.
    const unwatchOwn = watchOwnMoves(listEl, (top) => watch.listMoved(top));
    const onScroll = (e: Event) => {
      if (e.target !== listEl) return;
      const at = { top: listEl.scrollTop, height: listEl.scrollHeight };
      model.scrolled(watch.scrolled(at, listEl.clientHeight, model.scrolling(now())), at.height - listEl.clientHeight - at.top);
      publish();
    };
    ahead.addEventListener("scroll", onScroll, { passive: true, capture: true });
    listEl.addEventListener("wheel", onWheel, { passive: true });
    listEl.addEventListener("keydown", onKey);
    listEl.addEventListener("touchstart", touchStart, { passive: true });
    listEl.addEventListener("touchend", touchEnd);
    listEl.addEventListener("touchcancel", touchEnd);
    listEl.addEventListener("pointerdown", onDown);
    window.addEventListener("pointerup", onUp);
    window.addEventListener("pointercancel", onUp);
    // Shown by now even when the bottom was never reached.
    const reveal = setTimeout(() => {
      model.reveal();
      publish();
    }, revealAfterMs);
    return () => {
      clearTimeout(reveal);
      unwatchOwn();
      listEl.removeEventListener("wheel", onWheel);
      ahead.removeEventListener("scroll", onScroll, { capture: true });
      listEl.removeEventListener("keydown", onKey);
      listEl.removeEventListener("touchstart", touchStart);
      listEl.removeEventListener("touchend", touchEnd);
      listEl.removeEventListener("touchcancel", touchEnd);
      listEl.removeEventListener("pointerdown", onDown);
      window.removeEventListener("pointerup", onUp);
      window.removeEventListener("pointercancel", onUp);
    };
  }, [listEl, model, publish]);

  // Rows that changed while the list follows and is off the bottom bring it back down.
  useEffect(() => backToEnd(), [rows, backToEnd]);

  useEffect(
    () => () => {
      cancelAnimationFrame(frame.current);
      clearTimeout(afterGesture.current);
    },
    [],
  );

  const leave = useCallback(() => {
    model.leave();
    publish();
  }, [model, publish]);
  const reveal = useCallback(() => {
    model.reveal();
    publish();
  }, [model, publish]);
  const follow = useCallback(() => {
    model.follow();
    publish();
  }, [model, publish]);
  return { ...shown, sizeChanged, leave, reveal, follow };
}
