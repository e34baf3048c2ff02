// Height estimates of transcript rows that have not been measured yet, so that the virtual
// list starts from a total height close to the real one and scrolling corrects little.
import { isObj } from "../../model/json";
import type { TranscriptRow } from "./rows";
import { closesFence, openingFence } from "./streaming";

const lineHeight = 23;
const headingExtra = 35;
const listItemExtra = 6;
const tableRow = 36;
const fenceLine = 20;
const fenceExtra = 26;
const fenceMax = 384;
const blockGap = 12;
const imageHeight = 160;

const listItem = /^\s*(?:[-*+]|\d{1,9}[.)])(?:\s|$)/;
const heading = /^ {0,3}#{1,6}(?:\s|$)/;
const tableSeparator = /^\s*\|?\s*:?-{1,}:?\s*(?:\|\s*:?-{1,}:?\s*)*\|?\s*$/;

type Block = { kind: "paragraph"; chars: number } | { kind: "heading" } | { kind: "list"; items: number[] } | { kind: "table"; rows: number } | { kind: "fence"; lines: number };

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
      out.push({ kind: "heading" });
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
      chars += l.trim().length;
      i += 1;
    }
    out.push({ kind: "paragraph", chars });
  }
  return out;
}

/** Estimated height of a Markdown text drawn `width` px wide. */
export function textHeight(text: string, width: number): number {
  const perLine = Math.max(20, width / 6.9);
  const heights = blocksOf(text).map((b) => {
    switch (b.kind) {
      case "paragraph":
        return Math.ceil(b.chars / perLine) * lineHeight;
      case "heading":
        return headingExtra;
      case "list":
        return b.items.reduce((h, n) => h + Math.ceil(n / (perLine - 4)) * lineHeight + listItemExtra, 0) - listItemExtra;
      case "table":
        return b.rows * tableRow;
      case "fence":
        return Math.min(fenceMax, b.lines * fenceLine + fenceExtra);
    }
  });
  return heights.reduce((s, h) => s + h, 0) + Math.max(0, heights.length - 1) * blockGap;
}

/** Estimated height of message parts: their texts, 160 per image, at least one line. */
export function contentHeight(content: readonly unknown[], width: number): number {
  let h = 0;
  for (const part of content) {
    if (!isObj(part)) continue;
    if (part.type === "text" && typeof part.text === "string") h += textHeight(part.text, width);
    else if (part.type === "image") h += imageHeight;
  }
  return Math.max(lineHeight, h);
}

/** The transcript column's width for a scroll container of the given width. */
export function columnWidth(containerWidth: number): number {
  return Math.max(240, Math.min(720, containerWidth - (containerWidth < 640 ? 32 : 80)));
}

const bubbleWidth = (w: number) => Math.min(560, 0.85 * w) - 24;

/** Estimated height of one row (without the gap after it) for a column `width` px wide. */
export function rowHeight(row: TranscriptRow, width: number): number {
  if (row.kind === "working") return 26;
  if (row.kind === "elapsed") return 22;
  const b = row.block;
  switch (b.kind) {
    case "agent":
      return contentHeight(b.content, width);
    case "user":
      return contentHeight(b.content, bubbleWidth(width)) + 16;
    case "activity":
      return 26 * b.details.length;
    case "edits":
      return 26 + 28 * b.files.length;
    case "detail":
      return b.entry.kind === "approval" ? 120 : 26;
    case "agent_message":
      return 22 + textHeight(b.entry.text, bubbleWidth(width)) + 16 + (b.entry.delivery ? 26 : 0);
    case "child":
      return 96;
    default:
      return 26;
  }
}
