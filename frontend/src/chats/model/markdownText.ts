// The text a Markdown message shows, for find-in-chat: what a reader sees of it, without the
// marks that only style it (emphasis, code ticks, link targets, heading and list markers, fences).
// It follows the common forms of GitHub-flavoured Markdown; a construct it does not know is kept
// as written, as the renderer shows an unknown construct too.

const fence = /^ {0,3}(`{3,}|~{3,})/;
const blockMarks = [
  /^ {0,3}#{1,6}(?:[ \t]+|$)/, // heading
  /^ {0,3}(?:>[ \t]?)+/, // quote
  /^ {0,3}(?:[-*+]|\d{1,9}[.)])[ \t]+(?:\[[ xX]\][ \t]+)?/, // list item, task box
];
const tableRule = /^ {0,3}\|?[ \t]*:?-{3,}:?[ \t]*(?:\|[ \t]*:?-{3,}:?[ \t]*)*\|?[ \t]*$/;
const thematicBreak = /^ {0,3}(?:(?:\*[ \t]*){3,}|(?:-[ \t]*){3,}|(?:_[ \t]*){3,})$/;
const entities: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: "\u00a0" };

const punctuation = /[!-/:-@[-`{-~]/;

/** One line's shown text: code spans as written inside their ticks, marks taken away elsewhere. */
function inlineShown(line: string): string {
  let out = "";
  let plain = "";
  const flush = () => {
    out += plainShown(plain);
    plain = "";
  };
  for (let i = 0; i < line.length; ) {
    const c = line[i] as string;
    if (c === "\\" && punctuation.test(line[i + 1] ?? "")) {
      plain += line.slice(i, i + 2);
      i += 2;
      continue;
    }
    if (c === "`") {
      const run = /^`+/.exec(line.slice(i))?.[0] ?? c;
      const close = line.indexOf(run, i + run.length);
      if (close >= 0) {
        flush();
        out += line.slice(i + run.length, close).replace(/^ (.+) $/, "$1");
        i = close + run.length;
        continue;
      }
      plain += run;
      i += run.length;
      continue;
    }
    plain += c;
    i += 1;
  }
  flush();
  return out;
}

/** Text outside code spans: links and images by their text, emphasis without its marks; an
 * escaped mark is shown as itself and marks nothing. */
function plainShown(text: string): string {
  const escaped: string[] = [];
  let s = text.replace(/\\([!-/:-@[-`{-~])/g, (_m, ch: string) => `\uE000${escaped.push(ch) - 1}\uE000`);
  s = s.replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1");
  s = s.replace(/\[([^\]]+)\]\([^)]*\)/g, "$1");
  s = s.replace(/\[([^\]]+)\]\[[^\]]*\]/g, "$1");
  s = s.replace(/<((?:https?|mailto):[^>\s]+)>/g, "$1");
  s = s.replace(/\*\*(?=\S)(.*?\S)\*\*/g, "$1");
  s = s.replace(/(?<!\w)__(?=\S)(.*?\S)__(?!\w)/g, "$1");
  s = s.replace(/\*(?=[^\s*])(.*?[^\s*])\*/g, "$1");
  s = s.replace(/(?<!\w)_(?=\S)(.*?\S)_(?!\w)/g, "$1");
  s = s.replace(/~~(?=\S)(.*?\S)~~/g, "$1");
  s = s.replace(/&(amp|lt|gt|quot|apos|nbsp);/g, (m, name: string) => entities[name] ?? m);
  return s.replace(/\uE000(\d+)\uE000/g, (_m, n: string) => escaped[Number(n)] ?? "");
}

/** The text `markdown` shows once rendered, line by line. */
export function markdownShownText(markdown: string): string {
  const out: string[] = [];
  let open: string | null = null; // the fence of an open code block
  let table = false; // inside a table: its rows' pipes part its cells
  const lines = markdown.split("\n").map((l) => l.replace(/\r$/, ""));
  for (const [at, line] of lines.entries()) {
    const f = fence.exec(line);
    if (open !== null) {
      if (f && (f[1] as string)[0] === open[0] && (f[1] as string).length >= open.length && line.trim() === f[1]) open = null;
      else out.push(line);
      continue;
    }
    if (f) {
      open = f[1] as string;
      continue;
    }
    if (!line.includes("|")) table = false;
    else if (!table && tableRule.test(lines[at + 1] ?? "")) table = true;
    if (thematicBreak.test(line) || (table && tableRule.test(line))) continue;
    let body = line;
    for (const mark of blockMarks) body = body.replace(mark, "");
    if (table) body = body.replace(/^\s*\|\s*/, "").replace(/\s*(?<!\\)\|\s*$/, "").replace(/\s*(?<!\\)\|\s*/g, " ");
    out.push(inlineShown(body.replace(/( {2,}|\\)$/, "")));
  }
  return out.join("\n");
}
