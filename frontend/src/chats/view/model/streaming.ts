// Splitting text an agent is still writing into finished Markdown blocks and a growing tail,
// so that only the tail is parsed again as text arrives.

export interface OpenFence {
  info: string;
  /** Offset of the fence's body inside the tail. */
  bodyStart: number;
}

export interface StreamSplit {
  text: string;
  chunks: string[];
  tail: string;
  openFence?: OpenFence;
}

interface Fence {
  char: string;
  len: number;
  info: string;
}

const fenceOpen = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const continuation = /^([ \t]|>|[-*+]( |$)|\d{1,9}[.)]( |$))/;
const linkDefinition = /^ {0,3}\[[^\]]+\]:/m;
const htmlStart = /^ {0,3}</;

/** The fence a line opens (up to 3 spaces, then 3 or more backticks or tildes), or null. */
export function openingFence(line: string): Fence | null {
  const m = fenceOpen.exec(line);
  if (!m) return null;
  const run = m[1] ?? "";
  const rest = m[2] ?? "";
  const char = run[0] ?? "`";
  if (char === "`" && rest.includes("`")) return null;
  return { char, len: run.length, info: rest.trim() };
}

/** Whether a line closes the fence: the same character, at least as long, nothing else. */
export function closesFence(line: string, fence: Fence): boolean {
  const t = line.trim();
  if (t.length < fence.len || line.length - line.trimStart().length > 3) return false;
  for (const c of t) if (c !== fence.char) return false;
  return true;
}

interface Line {
  start: number;
  text: string;
}

function linesOf(text: string): Line[] {
  const out: Line[] = [];
  let start = 0;
  while (start <= text.length) {
    const nl = text.indexOf("\n", start);
    const end = nl === -1 ? text.length : nl;
    out.push({ start, text: text.slice(start, end).replace(/\r$/, "") });
    if (nl === -1) break;
    start = nl + 1;
  }
  return out;
}

/** The fence the text opens at its start and never closes, or undefined. */
function unclosedLeadingFence(tail: string): OpenFence | undefined {
  const lines = linesOf(tail);
  const first = lines[0];
  if (!first) return undefined;
  const fence = openingFence(first.text);
  if (!fence) return undefined;
  for (let i = 1; i < lines.length; i += 1) {
    const line = lines[i];
    if (line && closesFence(line.text, fence)) return undefined;
  }
  const bodyStart = lines.length > 1 ? (lines[1]?.start ?? tail.length) : tail.length;
  return { info: fence.info, bodyStart };
}

/** Split points: offsets where a new top-level block starts and nothing before it can change. */
function splitPoints(text: string): number[] {
  if (linkDefinition.test(text)) return [];
  const points: number[] = [];
  let fence: Fence | null = null;
  let afterBlank = false;
  let afterFence = false;
  for (const line of linesOf(text)) {
    if (fence) {
      if (closesFence(line.text, fence)) {
        fence = null;
        afterFence = true;
      }
      continue;
    }
    if (line.text.trim() === "") {
      afterBlank = true;
      continue;
    }
    if (htmlStart.test(line.text)) break;
    const opens = openingFence(line.text);
    // A fence interrupts a paragraph, so its own line is a block start too.
    if ((afterBlank || afterFence || opens) && !continuation.test(line.text) && line.start > 0) points.push(line.start);
    afterBlank = false;
    afterFence = false;
    if (opens) fence = opens;
  }
  return points;
}

/** Splits streaming text; with the previous split of a shorter version, grows an open fence in place. */
export function splitStreaming(text: string, previous?: StreamSplit): StreamSplit {
  if (previous?.openFence && text.length >= previous.text.length && text.startsWith(previous.text)) {
    const tail = previous.tail + text.slice(previous.text.length);
    const still = unclosedLeadingFence(tail);
    if (still) return { text, chunks: previous.chunks, tail, openFence: still };
  }
  const points = splitPoints(text);
  const chunks: string[] = [];
  let from = 0;
  for (const p of points) {
    chunks.push(text.slice(from, p));
    from = p;
  }
  const tail = text.slice(from);
  const openFence = unclosedLeadingFence(tail);
  return openFence ? { text, chunks, tail, openFence } : { text, chunks, tail };
}

/** Open fences with a body longer than this are shown as plain code while they stream. */
export const plainFenceLimit = 6000;
