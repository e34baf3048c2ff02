// Terminal colours in command output: decoded into styled segments whose colours are theme
// variables (or contrast-adjusted RGB), so output stays readable in both themes.
import Anser from "anser";

interface AnsiSegment {
  text: string;
  color: string | null;
  bold: boolean;
  dim: boolean;
  italic: boolean;
  underline: boolean;
  strike: boolean;
}

const named: Record<string, [string, string]> = {
  black: ["--cx-text", "--cx-text-3"],
  red: ["--cx-red", "--cx-red"],
  green: ["--cx-green", "--cx-green"],
  yellow: ["--cx-yellow", "--cx-yellow"],
  blue: ["--cx-syn-number", "--cx-syn-number"],
  magenta: ["--cx-syn-keyword", "--cx-syn-keyword"],
  cyan: ["--cx-blue", "--cx-blue"],
  white: ["--cx-text-2", "--cx-text"],
};

/** The xterm 256-colour palette entry (16–255) as RGB. */
function paletteRgb(n: number): [number, number, number] {
  if (n >= 232) {
    const v = 8 + (n - 232) * 10;
    return [v, v, v];
  }
  const i = n - 16;
  const level = (x: number) => (x === 0 ? 0 : 55 + x * 40);
  return [level(Math.floor(i / 36)), level(Math.floor(i / 6) % 6), level(i % 6)];
}

/** Lightens dark colours in the dark theme and darkens light ones in the light theme. */
export function contrastRgb(rgb: readonly number[], theme: "light" | "dark"): string | null {
  if (rgb.length !== 3 || !rgb.every((c) => Number.isFinite(c))) return null;
  const [r, g, b] = rgb.map((c) => Math.round(Math.min(255, Math.max(0, c)))) as [number, number, number];
  const s = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
  let out = [r, g, b];
  if (theme === "dark" && s < 0.45) out = out.map((c) => Math.round(255 - ((255 - c) * 0.55) / (1 - s)));
  else if (theme === "light" && s > 0.56) out = out.map((c) => Math.round((c * 0.56) / s));
  return `rgb(${out[0]}, ${out[1]}, ${out[2]})`;
}

function colourOf(fg: string, truecolor: string, theme: "light" | "dark"): string | null {
  if (!fg) return null;
  const m = /^ansi-(bright-)?(black|red|green|yellow|blue|magenta|cyan|white)$/.exec(fg);
  if (m) {
    const pair = named[m[2] ?? ""];
    return pair ? `var(${pair[m[1] ? 1 : 0]})` : null;
  }
  const p = /^ansi-palette-(\d+)$/.exec(fg);
  if (p) return contrastRgb(paletteRgb(Number(p[1])), theme);
  if (fg === "ansi-truecolor") return contrastRgb(truecolor.split(",").map((x) => Number(x.trim())), theme);
  return null;
}

export const hasEscape = (text: string) => text.includes("\u001b");

/** Decodes ANSI escapes; background colours are dropped, empty segments left out. */
export function ansiSegments(text: string, theme: "light" | "dark"): AnsiSegment[] {
  const entries = Anser.ansiToJson(text, { json: true, use_classes: true, remove_empty: true });
  const out: AnsiSegment[] = [];
  for (const e of entries) {
    if (e.content === "") continue;
    const d = new Set(e.decorations);
    out.push({
      text: e.content,
      color: colourOf(e.fg, e.fg_truecolor, theme),
      bold: d.has("bold"),
      dim: d.has("dim"),
      italic: d.has("italic"),
      underline: d.has("underline"),
      strike: d.has("strikethrough"),
    });
  }
  return out;
}
