// Text-direction control characters in text from outside. Drawn as they are, an override turns
// what follows it around ("…\u202Etxt.sh" reads "…hs.txt"); where a person decides on the
// text, each one is shown as a visible mark instead of being obeyed.

const names: Record<string, string> = {
  "\u061C": "arabic letter mark",
  "\u200E": "left-to-right mark",
  "\u200F": "right-to-left mark",
  "\u202A": "left-to-right embedding",
  "\u202B": "right-to-left embedding",
  "\u202C": "pop directional formatting",
  "\u202D": "left-to-right override",
  "\u202E": "right-to-left override",
  "\u2066": "left-to-right isolate",
  "\u2067": "right-to-left isolate",
  "\u2068": "first strong isolate",
  "\u2069": "pop directional isolate",
};

const controls = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

interface BidiMark {
  /** "U+202E" */
  code: string;
  /** "right-to-left override" */
  name: string;
}

type BidiPart = string | BidiMark;

function hasBidiControls(text: string): boolean {
  controls.lastIndex = 0;
  return controls.test(text);
}

function markOf(ch: string): BidiMark {
  return { code: `U+${ch.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}`, name: names[ch] ?? "direction control" };
}

/** The text cut at each control character, which becomes a mark. */
export function splitBidiControls(text: string): BidiPart[] {
  const parts: BidiPart[] = [];
  let from = 0;
  for (const m of text.matchAll(controls)) {
    if (m.index > from) parts.push(text.slice(from, m.index));
    parts.push(markOf(m[0]));
    from = m.index + 1;
  }
  if (from < text.length || parts.length === 0) parts.push(text.slice(from));
  return parts;
}

/** The text with each control character written out ("[U+202E]"), for tooltips and other plain text. */
export function showBidiControls(text: string): string {
  if (!hasBidiControls(text)) return text;
  return text.replace(controls, (ch) => `[${markOf(ch).code}]`);
}
