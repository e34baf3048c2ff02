// The pinned request over the transcript, tracked on its own: it is worked out again on scroll,
// when the drawn range changes and on the frame after the rows change, and a change of it draws
// this strip only (the chat view around the list is not drawn again on every request scrolled
// past during a fling). The rows' boxes are read once that frame is drawn, when reading them
// lays nothing out; the strip changes on the frame after, as it would from a read inside the
// frame (the state set there is drawn after it too).
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import { afterNextFrame } from "../../../ui/afterFrame";
import { pinnedRequest, type PinCandidate } from "../model/pinned";
import type { TranscriptRow } from "../model/rows";
import { CurrentRequest } from "./CurrentRequest";

export function PinnedRequest({
  listEl, rows, candidates, firstDrawn, repinRef,
}: {
  listEl: HTMLElement | null;
  rows: readonly TranscriptRow[];
  candidates: readonly PinCandidate[];
  /** The first drawn row's index in `rows`, kept by the list. */
  firstDrawn: MutableRefObject<number>;
  /** Set to the function that works the pinned request out again on the next frame. */
  repinRef: MutableRefObject<() => void>;
}) {
  const candidatesRef = useRef(candidates);
  candidatesRef.current = candidates;
  const [pinnedKey, setPinnedKey] = useState<string | null>(null);
  const pending = useRef<(() => void) | null>(null);
  const repin = useCallback(() => {
    if (pending.current !== null || !listEl) return;
    pending.current = afterNextFrame(() => {
      pending.current = null;
      const listTop = listEl.getBoundingClientRect().top;
      setPinnedKey(pinnedRequest(candidatesRef.current, {
        scrollTop: listEl.scrollTop,
        listTop,
        firstDrawn: firstDrawn.current,
        rowBox: (key) => {
          const r = listEl.querySelector(`[data-row-key="${CSS.escape(key)}"]`)?.getBoundingClientRect();
          return r ? { top: r.top, bottom: r.bottom } : null;
        },
      }));
    });
  }, [listEl, firstDrawn]);
  repinRef.current = repin;
  useEffect(() => {
    if (!listEl) return;
    listEl.addEventListener("scroll", repin, { passive: true });
    return () => {
      listEl.removeEventListener("scroll", repin);
      pending.current?.();
      pending.current = null;
    };
  }, [listEl, repin]);
  useEffect(repin, [candidates, repin]);
  const pinnedAt = pinnedKey === null ? undefined : candidates.find((c) => c.key === pinnedKey)?.at;
  const pinnedRow = pinnedAt === undefined ? undefined : rows[pinnedAt];
  const content = pinnedRow?.kind === "block" && pinnedRow.block.kind === "user" ? pinnedRow.block.content : null;
  return content && rows.length > 0 ? <CurrentRequest key={pinnedKey} content={content} /> : null;
}
