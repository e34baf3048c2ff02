// The browser preview's small rules: the address typed into its field, the composer text of a
// picked element, and the bounds as sent (compared by their four numbers).
interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The trimmed address, with "http://" in front when it names no scheme. */
export function previewAddress(text: string): string {
  const t = text.trim();
  return /^[A-Za-z]+:\/\//.test(t) ? t : `http://${t}`;
}

/** What a picked element puts into the composer: Element `selector` ("text"): */
export function pickedText(selector: string, text: string | null | undefined): string {
  const shown = (text ?? "").trim();
  return `Element \`${selector}\`${shown ? ` ("${shown}")` : ""}: `;
}

export const boundsKey = (b: Bounds) => `${b.x},${b.y},${b.width},${b.height}`;
