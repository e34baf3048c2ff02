// Marks one occurrence of the find query inside a transcript row with the CSS highlight
// "transcript-find" and brings it into view.
import { occurrences } from "../../model/blockText";

const highlightName = "transcript-find";

interface HighlightRegistry {
  set(name: string, h: unknown): void;
  delete(name: string): void;
}

function registry(): { reg: HighlightRegistry; make: (r: Range) => unknown } | null {
  const css = (globalThis as { CSS?: { highlights?: HighlightRegistry } }).CSS;
  const Ctor = (globalThis as { Highlight?: new (...r: Range[]) => unknown }).Highlight;
  if (!css?.highlights || !Ctor) return null;
  return { reg: css.highlights, make: (r) => new Ctor(r) };
}

/**
 * The range of the `occurrence`-th case-insensitive occurrence of `query` in the element's
 * text (the last one when the row shows fewer), or null.
 */
export function occurrenceRange(root: Element, query: string, occurrence: number): Range | null {
  const q = query.trim().toLowerCase();
  if (q === "") return null;
  const nodes: Text[] = [];
  const starts: number[] = [];
  let text = "";
  const walker = root.ownerDocument.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    nodes.push(n as Text);
    starts.push(text.length);
    text += (n as Text).data;
  }
  const found = occurrences(text, q);
  if (found.length === 0) return null;
  const [start, end] = found[Math.min(occurrence, found.length - 1)] as [number, number];
  const locate = (pos: number, isEnd: boolean): [Text, number] | null => {
    for (let i = nodes.length - 1; i >= 0; i -= 1) {
      const s = starts[i] as number;
      if (isEnd ? s < pos : s <= pos) return [nodes[i] as Text, pos - s];
    }
    return null;
  };
  const a = locate(start, false);
  const b = locate(end, true);
  if (!a || !b) return null;
  const r = root.ownerDocument.createRange();
  r.setStart(a[0], a[1]);
  r.setEnd(b[0], b[1]);
  return r;
}

/** Registers the range as the find highlight; the returned function removes it. */
export function showFindRange(r: Range, bringIntoView = true): () => void {
  const h = registry();
  if (bringIntoView) r.startContainer.parentElement?.scrollIntoView({ block: "nearest" });
  if (!h) return () => {};
  h.reg.set(highlightName, h.make(r));
  return () => h.reg.delete(highlightName);
}

export function clearFindHighlight(): void {
  registry()?.reg.delete(highlightName);
}
