// Web addresses inside a user's plain text, cut the way people write them in sentences.

type TextPiece = { kind: "text"; text: string } | { kind: "link"; text: string };

const candidate = /\bhttps?:\/\/[^\s<>"'`]+/gi;
const trailing = new Set([".", ",", ";", ":", "!", "?", "]"]);

function count(s: string, c: string): number {
  let n = 0;
  for (const ch of s) if (ch === c) n += 1;
  return n;
}

function trim(link: string): string {
  let out = link;
  for (;;) {
    const last = out[out.length - 1];
    if (last === undefined) return out;
    if (trailing.has(last)) out = out.slice(0, -1);
    else if (last === ")" && count(out, "(") < count(out, ")")) out = out.slice(0, -1);
    else return out;
  }
}

/** Splits text into plain runs and links; a link must still start with its scheme after cutting. */
export function splitLinks(text: string): TextPiece[] {
  const out: TextPiece[] = [];
  let from = 0;
  for (const m of text.matchAll(candidate)) {
    const start = m.index ?? 0;
    const link = trim(m[0]);
    if (!/^https?:\/\/./i.test(link)) continue;
    if (start > from) out.push({ kind: "text", text: text.slice(from, start) });
    out.push({ kind: "link", text: link });
    from = start + link.length;
  }
  if (from < text.length) out.push({ kind: "text", text: text.slice(from) });
  return out;
}
