// Reads the transcript's older pages while the list is near its top (from the moment it is first
// shown at its end, so a short tail reads what is before it without a scroll) and puts a page
// that arrived in front once the list is still; a failed read is tried again after a pause, so
// the "Loading earlier messages" line does not wait for the next scroll.
import { useCallback, useEffect, useRef } from "react";
import type { OlderState } from "../transcriptSync";
import type { ScrollMark } from "./model/followEnd";
import { olderRetryAfterMs, olderStep } from "./model/olderPages";

interface OlderPager {
  fetchOlder(): unknown;
  applyOlder(): unknown;
}

/** `revealed`: the list's first positioning is over (before it, its scroll position says nothing). */
export function useOlderPages(listEl: HTMLElement | null, revealed: boolean, olderLeft: boolean, older: OlderState, sync: OlderPager | null): void {
  const facts = useRef({ revealed, olderLeft, older, sync });
  facts.current = { revealed, olderLeft, older, sync };
  const moved = useRef({ at: -Infinity, touching: false, mark: { top: 0, height: 0 } as ScrollMark });
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const check = useCallback(function run() {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    const { revealed: shown, olderLeft: left, older: state, sync: pager } = facts.current;
    if (!listEl || !pager || !shown) return;
    const step = olderStep({
      older: state, olderLeft: left, scrollTop: listEl.scrollTop, viewport: listEl.clientHeight,
      touching: moved.current.touching, sinceMovedMs: performance.now() - moved.current.at,
    });
    if (step.kind === "fetch") pager.fetchOlder();
    else if (step.kind === "apply") pager.applyOlder();
    else if (step.kind === "wait") timer.current = setTimeout(run, step.ms);
  }, [listEl]);

  useEffect(() => {
    if (!listEl) return;
    moved.current.mark = { top: listEl.scrollTop, height: listEl.scrollHeight };
    const now = () => performance.now();
    const onScroll = () => {
      // A move of under a pixel is the list settling, not a scroll.
      const at = { top: listEl.scrollTop, height: listEl.scrollHeight };
      const last = moved.current.mark;
      if (Math.abs(at.top - last.top) < 1) return;
      moved.current.mark = at;
      moved.current.at = now();
      check();
    };
    const onTouch = (down: boolean) => () => {
      moved.current.touching = down;
      moved.current.at = now();
      if (!down) check();
    };
    const start = onTouch(true);
    const end = onTouch(false);
    const move = () => (moved.current.at = now());
    listEl.addEventListener("scroll", onScroll, { passive: true });
    listEl.addEventListener("touchstart", start, { passive: true });
    listEl.addEventListener("touchmove", move, { passive: true });
    listEl.addEventListener("touchend", end);
    listEl.addEventListener("touchcancel", end);
    return () => {
      listEl.removeEventListener("scroll", onScroll);
      listEl.removeEventListener("touchstart", start);
      listEl.removeEventListener("touchmove", move);
      listEl.removeEventListener("touchend", end);
      listEl.removeEventListener("touchcancel", end);
    };
  }, [listEl, check]);

  // Once shown at its end, the list looks at once (a list that opens short never scrolls). Shown
  // before it reached its end, it looks when the scroll there comes: its position says nothing yet.
  useEffect(() => {
    if (revealed && listEl && listEl.scrollHeight - listEl.clientHeight - listEl.scrollTop < 1) check();
  }, [revealed, listEl, check]);

  // A change of the page's state (arrived, failed, put in front) is looked at at once; a failed
  // read again after the pause.
  useEffect(() => {
    if (older === "failed") {
      const t = setTimeout(check, olderRetryAfterMs);
      return () => clearTimeout(t);
    }
    check();
    return undefined;
  }, [older, olderLeft, check]);

  useEffect(() => () => {
    if (timer.current !== null) clearTimeout(timer.current);
  }, []);
}
