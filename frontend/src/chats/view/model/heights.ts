// Height estimates of transcript rows that have not been measured yet, so that the virtual
// list starts from a total height close to the real one and scrolling corrects little.
import { receiptView } from "../../model/agentMessages";
import { isObj } from "../../model/json";
import type { TranscriptRow } from "./rows";
import { closesFence, openingFence } from "./streaming";

/** What the Markdown stylesheet draws each block with, in px (markdown.css; measured from a
 * probe in the page, see markdown/metrics.ts). */
export interface MarkdownMetrics {
  /** A paragraph or list line. */
  line: number;
  /** The mean width of a character of prose. */
  charWidth: number;
  /** The margin under a paragraph, list, table or code block. */
  blockGap: number;
  /** Headings of levels 1 to 6: one line's height and the margins above and under. */
  headings: readonly { height: number; top: number; bottom: number }[];
  /** The list's left padding and the margin between its items. */
  listIndent: number;
  listItemGap: number;
  /** A table's body row, and what the table adds around its rows. */
  tableRow: number;
  tableExtra: number;
  /** A line of a code block, what its box adds (padding, border), its greatest height. */
  codeLine: number;
  codeExtra: number;
  codeMax: number;
}

/** The stylesheet's values, for where nothing can be measured (no layout). */
export const cssMetrics: MarkdownMetrics = {
  line: 22.4,
  charWidth: 6.9,
  blockGap: 12,
  headings: [26, 22.1, 19.5, 18.2, 18.2, 18.2].map((height) => ({ height, top: 18, bottom: 8 })),
  listIndent: 22,
  listItemGap: 3,
  tableRow: 31.8,
  tableExtra: 1,
  codeLine: 19.375,
  codeExtra: 22,
  codeMax: 502,
};

const imageHeight = 160;
const listItem = /^\s*(?:[-*+]|\d{1,9}[.)])(?:\s|$)/;
const heading = /^ {0,3}#{1,6}(?:\s|$)/;
const tableSeparator = /^\s*\|?\s*:?-{1,}:?\s*(?:\|\s*:?-{1,}:?\s*)*\|?\s*$/;

type Block = { kind: "paragraph"; chars: number } | { kind: "heading"; level: number } | { kind: "list"; items: number[] } | { kind: "table"; rows: number } | { kind: "fence"; lines: number };

/** The length of a line of prose as drawn: link targets, emphasis and code marks take no room. */
function shownLength(line: string): number {
  return line.replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1").replace(/\*\*|__|`/g, "").length;
}

function blocksOf(text: string): Block[] {
  const lines = text.split("\n");
  const out: Block[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i] ?? "";
    if (line.trim() === "") {
      i += 1;
      continue;
    }
    const fence = openingFence(line);
    if (fence) {
      let body = 0;
      i += 1;
      while (i < lines.length) {
        const l = lines[i] ?? "";
        i += 1;
        if (closesFence(l, fence)) break;
        body += 1;
      }
      out.push({ kind: "fence", lines: body });
      continue;
    }
    if (heading.test(line)) {
      out.push({ kind: "heading", level: line.trimStart().match(/^#+/)?.[0].length ?? 1 });
      i += 1;
      continue;
    }
    if (listItem.test(line)) {
      const items: number[] = [];
      while (i < lines.length && listItem.test(lines[i] ?? "")) items.push((lines[i++] ?? "").trim().length);
      out.push({ kind: "list", items });
      continue;
    }
    if (line.trimStart().startsWith("|")) {
      let rows = 0;
      while (i < lines.length && (lines[i] ?? "").trimStart().startsWith("|")) {
        if (!tableSeparator.test(lines[i] ?? "")) rows += 1;
        i += 1;
      }
      out.push({ kind: "table", rows });
      continue;
    }
    let chars = 0;
    while (i < lines.length) {
      const l = lines[i] ?? "";
      if (l.trim() === "" || openingFence(l) || heading.test(l) || listItem.test(l) || l.trimStart().startsWith("|")) break;
      chars += shownLength(l.trim());
      i += 1;
    }
    out.push({ kind: "paragraph", chars });
  }
  return out;
}

/** Estimated height of a Markdown text drawn `width` px wide: its blocks, with the margins
 * between them collapsed as the stylesheet's do (the larger of the two), none at the ends. */
export function textHeight(text: string, width: number, m: MarkdownMetrics = cssMetrics): number {
  const lines = (chars: number, room: number) => Math.max(1, Math.ceil(chars / Math.max(20, room / m.charWidth)));
  let h = 0;
  let gapAfter = 0;
  let first = true;
  for (const b of blocksOf(text)) {
    const head = b.kind === "heading" ? m.headings[Math.min(6, b.level) - 1] : undefined;
    const top = head ? head.top : 0;
    if (!first) h += Math.max(gapAfter, top);
    first = false;
    gapAfter = head ? head.bottom : m.blockGap;
    switch (b.kind) {
      case "paragraph":
        h += lines(b.chars, width) * m.line;
        break;
      case "heading":
        h += head?.height ?? m.line;
        break;
      case "list":
        h += b.items.reduce((s, n) => s + lines(n, width - m.listIndent) * m.line + m.listItemGap, 0) - m.listItemGap;
        break;
      case "table":
        h += b.rows * m.tableRow + m.tableExtra;
        break;
      case "fence":
        h += Math.min(m.codeMax, b.lines * m.codeLine + m.codeExtra);
        break;
    }
  }
  return h;
}

/** Estimated height of message parts: their texts, 160 per image, at least one line. */
export function contentHeight(content: readonly unknown[], width: number, m: MarkdownMetrics = cssMetrics): number {
  let h = 0;
  for (const part of content) {
    if (!isObj(part)) continue;
    if (part.type === "text" && typeof part.text === "string") h += textHeight(part.text, width, m);
    else if (part.type === "image") h += imageHeight;
  }
  return Math.max(m.line, h);
}

/** The transcript column's width for a scroll container of the given width. */
export function columnWidth(containerWidth: number): number {
  return Math.max(240, Math.min(720, containerWidth - (containerWidth < 640 ? 32 : 80)));
}

const bubbleWidth = (w: number) => Math.min(560, 0.85 * w) - 24;

/** Estimated height of one row (without the gap after it) for a column `width` px wide. */
export function rowHeight(row: TranscriptRow, width: number, m: MarkdownMetrics = cssMetrics): number {
  if (row.kind === "working") return 26;
  if (row.kind === "elapsed") return 22;
  const b = row.block;
  switch (b.kind) {
    case "agent":
      return contentHeight(b.content, width, m);
    case "user":
      return contentHeight(b.content, bubbleWidth(width), m) + 16;
    case "activity":
      return 26 * b.details.length;
    case "edits":
      return 26 + 28 * b.files.length;
    case "detail":
      return b.entry.kind === "approval" ? 120 : 26;
    case "agent_message":
      return 22 + textHeight(b.entry.text, bubbleWidth(width), m) + 16 + (receiptView(b.entry.delivery) ? 26 : 0);
    case "child":
      return 96;
    default:
      return 26;
  }
}
