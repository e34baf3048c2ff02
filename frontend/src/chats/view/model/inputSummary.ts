// The short form of a tool's input: up to eight keys with one-line values.

interface InputSummary {
  entries: Array<{ key: string; value: string }>;
  more: number;
}

const summaryKeys = 8;
const valueLimit = 160;

function oneLine(value: unknown): string {
  let text: string;
  if (typeof value === "string") text = value;
  else {
    try {
      text = JSON.stringify(value) ?? String(value);
    } catch {
      text = String(value);
    }
  }
  text = text.replace(/\s+/g, " ").trim();
  return text.length > valueLimit ? `${text.slice(0, valueLimit - 1)}…` : text;
}

/** The summary of a plain object, or null when the input is anything else (shown raw). */
export function summarizeInput(input: unknown): InputSummary | null {
  if (typeof input !== "object" || input === null || Array.isArray(input)) return null;
  const keys = Object.keys(input);
  const record = input as Record<string, unknown>;
  return {
    entries: keys.slice(0, summaryKeys).map((key) => ({ key, value: oneLine(record[key]) })),
    more: Math.max(0, keys.length - summaryKeys),
  };
}

/** Pretty JSON with a 2-space indent, never throwing. */
export function prettyJson(value: unknown): string {
  try {
    return JSON.stringify(value, null, 2) ?? String(value);
  } catch {
    return String(value);
  }
}
