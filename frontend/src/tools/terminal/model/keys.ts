// Control-key handling for touch screens: the on-screen ctrl latch and the key bar.

const ESC = "\u001b";

const controlGlyphs: Record<string, string> = {
  " ": "\u0000",
  "@": "\u0000",
  "[": ESC,
  "\\": "\u001c",
  "]": "\u001d",
  "^": "\u001e",
  _: "\u001f",
  "/": "\u001f",
  "?": "\u007f",
};

interface Latched {
  /** What goes to the shell. */
  data: string;
  /** Whether the latch is released by this input. */
  release: boolean;
}

/** The control code of one typed character, or null when it has none. */
function controlCode(ch: string): string | null {
  if (ch.length !== 1) return null;
  if (/^[A-Za-z]$/.test(ch)) return String.fromCharCode(ch.charCodeAt(0) & 0x1f);
  return controlGlyphs[ch] ?? null;
}

/** Transforms emulator input while the ctrl latch is on. */
export function applyCtrlLatch(data: string): Latched {
  // eslint-disable-next-line no-control-regex -- escape sequences are what this matches
  const arrow = /^\u001b[[O]([ABCD])$/.exec(data);
  if (arrow) return { data: `${ESC}[1;5${arrow[1]}`, release: true };
  // Only a key that becomes a control key uses the latch up: another character, an unknown
  // escape sequence or a paste passes unchanged and leaves the latch on.
  const code = data.startsWith(ESC) ? null : controlCode(data);
  return code === null ? { data, release: false } : { data: code, release: true };
}

export type BarKey = "Esc" | "Tab" | "up" | "down" | "left" | "right" | "|" | "~" | "/" | "-";

const arrowLetter: Record<string, string> = { up: "A", down: "B", right: "C", left: "D" };

/** What a key of the on-screen bar sends. */
export function barKeySequence(key: BarKey, o: { latched: boolean; appCursor: boolean }): string {
  if (key === "Esc") return ESC;
  if (key === "Tab") return "\t";
  const letter = arrowLetter[key];
  if (letter) {
    if (o.latched) return `${ESC}[1;5${letter}`;
    return o.appCursor ? `${ESC}O${letter}` : `${ESC}[${letter}`;
  }
  return o.latched ? (controlCode(key) ?? key) : key;
}

export const isArrowKey = (key: BarKey) => key in arrowLetter;
export const keyRepeatDelayMs = 400;
export const keyRepeatEveryMs = 60;

/** The text of the end of a shell. */
export function endMessage(end: { type: string; code?: unknown; message?: unknown }): { reconnect: boolean; message: string } | null {
  if (end.type === "exit") {
    const code = typeof end.code === "number" ? end.code : Number(end.code);
    if (code === 0) return null;
    return { reconnect: false, message: `Shell exited with status ${Number.isFinite(code) ? code : String(end.code)}` };
  }
  return { reconnect: true, message: typeof end.message === "string" && end.message !== "" ? end.message : "The terminal stream closed." };
}
