// Find in chat: the bar's open state and query, the matches over the whole chat (older pages
// are loaded first), the current match, and the focus to give back on close.
import { useCallback, useMemo, useRef, useState } from "react";
import { findMatches, stepMatch, type FindMatch } from "../../model/blockText";
import type { TranscriptBlock } from "../../model/blocks";

interface FindState {
  open: boolean;
  query: string;
  current: number;
  loading: boolean;
  matches: FindMatch[];
  target: FindMatch | null;
  /** Bumped when find is asked for while already open: the bar focuses and selects its box. */
  focusNonce: number;
  show(): void;
  close(): void;
  setQuery(q: string): void;
  step(direction: 1 | -1): void;
}

export function useFind(blocks: readonly TranscriptBlock[], olderLeft: boolean, loadAllOlder: () => Promise<unknown>): FindState {
  const [open, setOpen] = useState(false);
  const [query, setQueryState] = useState("");
  const [current, setCurrent] = useState(0);
  const [loading, setLoading] = useState(false);
  const [focusNonce, setFocusNonce] = useState(0);
  const returnFocus = useRef<Element | null>(null);
  const counts = useRef<{ query: string; map: WeakMap<TranscriptBlock, number> }>({ query: "", map: new WeakMap() });

  const matches = useMemo(() => {
    if (!open) return [];
    const q = query.trim().toLowerCase();
    if (counts.current.query !== q) counts.current = { query: q, map: new WeakMap() };
    return findMatches(blocks, q, counts.current.map);
  }, [open, query, blocks]);

  const show = useCallback(() => {
    if (open) {
      setFocusNonce((n) => n + 1);
      return;
    }
    const active = document.activeElement;
    returnFocus.current = active && active !== document.body ? active : null;
    setOpen(true);
    if (olderLeft) {
      setLoading(true);
      void loadAllOlder().finally(() => setLoading(false));
    }
  }, [open, olderLeft, loadAllOlder]);

  const close = useCallback(() => {
    setOpen(false);
    setQueryState("");
    setCurrent(0);
    const back = returnFocus.current;
    returnFocus.current = null;
    requestAnimationFrame(() => {
      if (back instanceof HTMLElement && back.isConnected) back.focus();
    });
  }, []);

  const setQuery = useCallback((q: string) => {
    setQueryState(q);
    setCurrent(0);
  }, []);

  const count = matches.length;
  const at = count === 0 ? 0 : Math.min(current, count - 1);
  const step = useCallback((d: 1 | -1) => setCurrent((c) => stepMatch(c, count, d)), [count]);

  return {
    open, query, current: at, loading, matches, target: loading ? null : (matches[at] ?? null), focusNonce, show, close, setQuery, step,
  };
}
