// The find bar of a chat: the query box, the live match counter and the previous, next and
// close buttons. Enter and Shift+Enter step through the matches, Escape closes.
import { useEffect, useRef, type KeyboardEvent } from "react";
import { IconArrowDown, IconArrowUp, IconClose } from "../../../theme/icons";
import { IconButton } from "../../../ui/buttons";
import { isComposing } from "../../../shortcuts/model/table";
import "./find.css";

interface FindBarProps {
  query: string;
  onQuery(q: string): void;
  /** 0-based index of the current match. */
  current: number;
  count: number;
  /** Older pages are still loading: the count is not final yet. */
  loading: boolean;
  onStep(direction: 1 | -1): void;
  onClose(): void;
  /** Changes when find is asked for again while open: the box takes the focus and selects its text. */
  focusNonce: number;
}

export function FindBar(p: FindBarProps) {
  const box = useRef<HTMLInputElement | null>(null);
  useEffect(() => {
    box.current?.focus();
    box.current?.select();
  }, [p.focusNonce]);
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (isComposing(e.nativeEvent)) return;
    if (e.key === "Enter") {
      e.preventDefault();
      if (p.count > 0) p.onStep(e.shiftKey ? -1 : 1);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      p.onClose();
    }
  };
  const none = p.count === 0;
  return (
    <div className="cx-find" role="toolbar" aria-label="Find in chat" data-transcript-search-toolbar="">
      <input
        ref={box}
        className="cx-find-input"
        data-transcript-search=""
        aria-label="Find in chat"
        placeholder="Find in chat…"
        spellCheck={false}
        value={p.query}
        onChange={(e) => p.onQuery(e.target.value)}
        onKeyDown={onKey}
      />
      <span className="cx-find-count" aria-live="polite" data-loading={p.loading ? "" : undefined}>
        {p.loading ? "…" : none ? "0 of 0" : `${p.current + 1} of ${p.count}`}
      </span>
      <IconButton label="Previous match" title="Previous match (Shift+Enter)" variant="square" size={24} disabled={none} onClick={() => p.onStep(-1)}>
        <IconArrowUp size={14} />
      </IconButton>
      <IconButton label="Next match" title="Next match (Enter)" variant="square" size={24} disabled={none} onClick={() => p.onStep(1)}>
        <IconArrowDown size={14} />
      </IconButton>
      <IconButton label="Close find" title="Close find (Escape)" variant="square" size={24} onClick={p.onClose}>
        <IconClose size={14} />
      </IconButton>
    </div>
  );
}
