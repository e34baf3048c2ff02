// Field-by-field readers of the stored records: a bad field takes its default, a bad record
// is dropped, and nothing here ever throws.

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

/** host id → last seen time; only finite numbers are kept. */
export function lastSeenFromBare(bare: unknown): Record<string, number> {
  if (!isObj(bare)) return {};
  const out: Record<string, number> = {};
  for (const [k, v] of Object.entries(bare)) if (typeof v === "number" && Number.isFinite(v)) out[k] = v;
  return out;
}

export interface HostCacheEntry {
  id: string;
  alias: string;
  label: string;
  kind: "local" | "p2p";
}

export function hostsFromBare(bare: unknown): HostCacheEntry[] {
  if (!Array.isArray(bare)) return [];
  return bare
    .filter(
      (h): h is HostCacheEntry =>
        isObj(h) &&
        typeof h.id === "string" &&
        typeof h.alias === "string" &&
        typeof h.label === "string" &&
        (h.kind === "local" || h.kind === "p2p"),
    )
    .map((h) => ({ id: h.id, alias: h.alias, label: h.label, kind: h.kind }));
}

export interface DraftMention {
  start: number;
  end: number;
  [key: string]: unknown;
}
export type Draft = string | { text: string; mentions: DraftMention[] };

const imagePlaceholder = /\[img:\d+\]/g;

/** Drafts: legacy image placeholders leave plain drafts; mentions must still match their text. */
export function draftsFromBare(bare: unknown): Record<string, Draft> {
  if (!isObj(bare)) return {};
  const out: Record<string, Draft> = {};
  for (const [key, v] of Object.entries(bare)) {
    if (typeof v === "string") {
      const text = v.replace(imagePlaceholder, "");
      if (text !== "") out[key] = text;
    } else if (isObj(v) && typeof v.text === "string") {
      const text = v.text;
      const mentions = Array.isArray(v.mentions)
        ? (v.mentions as unknown[]).filter(
            (m): m is DraftMention =>
              isObj(m) &&
              Number.isInteger(m.start) &&
              Number.isInteger(m.end) &&
              (m.start as number) >= 0 &&
              (m.start as number) < (m.end as number) &&
              (m.end as number) <= text.length &&
              (typeof m.label !== "string" || text.slice(m.start as number, m.end as number) === m.label),
          )
        : [];
      if (text === "") continue;
      out[key] = mentions.length > 0 ? { text, mentions } : text;
    }
  }
  return out;
}

export interface PortsPrefs {
  autoForward: boolean;
  ignored: Record<string, number[]>;
}

export function portsFromBare(bare: unknown): PortsPrefs {
  const out: PortsPrefs = { autoForward: true, ignored: {} };
  if (!isObj(bare)) return out;
  if (typeof bare.autoForward === "boolean") out.autoForward = bare.autoForward;
  if (isObj(bare.ignored)) {
    for (const [host, list] of Object.entries(bare.ignored)) {
      if (!Array.isArray(list)) continue;
      const ports = [...new Set(list.filter((p): p is number => Number.isInteger(p) && p >= 1 && p <= 65535))];
      ports.sort((a, b) => a - b);
      if (ports.length > 0) out.ignored[host] = ports;
    }
  }
  return out;
}

export interface Bounds {
  min: number;
  max: number;
  fallback: number;
}

/** A stored size: a number is clamped and rounded; anything else gives the default. */
export function sizeFromRaw(raw: string | null, b: Bounds): number {
  if (raw === null || raw.trim() === "") return b.fallback;
  const n = Number(raw);
  return Number.isFinite(n) ? clampSize(n, b) : b.fallback;
}

export const clampSize = (n: number, b: Bounds): number => Math.round(Math.min(b.max, Math.max(b.min, n)));

export function flagFromRaw(raw: string | null, fallback: boolean): boolean {
  if (raw === "true") return true;
  if (raw === "false") return false;
  return fallback;
}
