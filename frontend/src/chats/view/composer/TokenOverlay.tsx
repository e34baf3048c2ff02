// The highlight of the draft's reference tokens: a copy of the text behind the transparent text
// box, laid out the same, with each token marked; it follows the box's scrolling and keeps the
// box's scrollbar width free so both wrap the same.
import { useLayoutEffect, useRef, type ReactNode, type RefObject } from "react";
import type { ComposerMention } from "../../model/mentions";

export function TokenOverlay({ text, mentions, box }: { text: string; mentions: readonly ComposerMention[]; box: RefObject<HTMLTextAreaElement | null> }) {
  const layer = useRef<HTMLDivElement | null>(null);
  useLayoutEffect(() => {
    const b = box.current;
    const l = layer.current;
    if (!b || !l) return;
    const follow = () => {
      l.style.setProperty("--cx-gutter", `${b.offsetWidth - b.clientWidth}px`);
      l.scrollTop = b.scrollTop;
    };
    follow();
    b.addEventListener("scroll", follow);
    const sized = new ResizeObserver(follow);
    sized.observe(b);
    return () => {
      b.removeEventListener("scroll", follow);
      sized.disconnect();
    };
  }, [box, text]);
  const parts: ReactNode[] = [];
  let at = 0;
  for (const m of mentions) {
    if (m.start < at || m.end > text.length) continue;
    if (m.start > at) parts.push(text.slice(at, m.start));
    parts.push(<mark key={m.start}>{text.slice(m.start, m.end)}</mark>);
    at = m.end;
  }
  parts.push(text.slice(at));
  // A last empty line still takes its height, as in the text box.
  if (text.endsWith("\n")) parts.push("\u200b");
  return (
    <div ref={layer} className="cx-composer-overlay" aria-hidden="true">
      {parts}
    </div>
  );
}
