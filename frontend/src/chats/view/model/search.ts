// The chat search palette: status words in the query, fuzzy matching and ranking.

export const statusFilters = ["running", "attention", "unread"] as const;
export type StatusFilter = (typeof statusFilters)[number];

interface ParsedQuery {
  filters: StatusFilter[];
  text: string;
}

export function parseQuery(q: string): ParsedQuery {
  const filters: StatusFilter[] = [];
  const words: string[] = [];
  for (const token of q.split(/\s+/).filter(Boolean)) {
    const bare = token.toLowerCase().replace(/^status:/, "");
    if ((statusFilters as readonly string[]).includes(bare)) {
      if (!filters.includes(bare as StatusFilter)) filters.push(bare as StatusFilter);
    } else words.push(token);
  }
  return { filters, text: words.join(" ") };
}

/** The query after pressing a filter chip: its tokens removed, and "status:" + it appended when turning on. */
export function toggleFilter(q: string, filter: StatusFilter): string {
  const on = parseQuery(q).filters.includes(filter);
  const kept = q.split(/\s+/).filter((t) => t !== "" && t.toLowerCase().replace(/^status:/, "") !== filter);
  if (!on) kept.push(`status:${filter}`);
  return kept.join(" ");
}

const fold = (s: string) => s.normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase();

const foldInPlace = (text: string) => {
  let out = "";
  for (const c of text) {
    const f = fold(c);
    out += f.length === c.length ? f : c;
  }
  return out;
};

interface FuzzyHit {
  score: number;
  positions: number[];
}

const isWordStart = (text: string, i: number) => {
  if (i === 0) return true;
  const prev = text[i - 1] ?? "";
  const cur = text[i] ?? "";
  if (/[\s\-_/.:()[\]"'`]/.test(prev)) return true;
  return /[a-z0-9]/.test(prev) && /[A-Z]/.test(cur);
};

// How much of a text is searched: the match costs the query's length times the text's, and a
// title from a gateway may be megabytes long (every keystroke would search it all).
export const maxSearchedLength = 1000;

/**
 * Best-scoring subsequence match of the query in the text (its first 1,000 characters), case-
 * and accent-insensitive: consecutive letters and word starts score higher, gaps lower. Null
 * when it does not match.
 */
export function fuzzyMatch(query: string, whole: string): FuzzyHit | null {
  const text = whole.length > maxSearchedLength ? whole.slice(0, maxSearchedLength) : whole;
  const q = fold(query).replace(/\s+/g, "");
  if (q === "") return { score: 0, positions: [] };
  const folded = fold(text);
  // Folding may change lengths for a few characters (so may lower case: "İ" becomes two); then
  // each character is folded alone and kept as it is where that would change its length, so
  // the positions stay those of the text.
  const t = folded.length === text.length ? folded : foldInPlace(text);
  const n = t.length;
  const m = q.length;
  if (m > n) return null;
  const none = -Infinity;
  // score[j][i]: best score with query[0..j] matched and query[j] at text[i].
  const score: Float64Array[] = [];
  const from: Int32Array[] = [];
  for (let j = 0; j < m; j += 1) {
    const row = new Float64Array(n).fill(none);
    const back = new Int32Array(n).fill(-1);
    const qc = q[j];
    let best = none;
    let bestAt = -1;
    for (let i = 0; i < n; i += 1) {
      if (j > 0 && i > 0) {
        const prev = score[j - 1]?.[i - 1] ?? none;
        // Track the best previous match ending before i, minus a gap cost.
        if (prev > none && prev - 0 > best) {
          best = prev;
          bestAt = i - 1;
        }
      }
      if (t[i] !== qc) continue;
      const bonus = isWordStart(text, i) ? 8 : 0;
      if (j === 0) {
        row[i] = 16 + bonus - Math.min(i, 10) * 0.5;
        continue;
      }
      const adjacent = score[j - 1]?.[i - 1] ?? none;
      const viaAdjacent = adjacent > none ? adjacent + 16 + bonus + 8 : none;
      const viaGap = best > none ? best + 16 + bonus - Math.min(i - bestAt - 1, 10) - 2 : none;
      if (viaAdjacent >= viaGap) {
        row[i] = viaAdjacent;
        back[i] = i - 1;
      } else {
        row[i] = viaGap;
        back[i] = bestAt;
      }
    }
    score.push(row);
    from.push(back);
  }
  const last = score[m - 1] as Float64Array;
  let end = -1;
  for (let i = 0; i < n; i += 1) if ((last[i] as number) > none && (end === -1 || (last[i] as number) > (last[end] as number))) end = i;
  if (end === -1) return null;
  const positions: number[] = [];
  for (let j = m - 1, i = end; j >= 0; j -= 1) {
    positions.push(i);
    i = from[j]?.[i] ?? -1;
  }
  positions.reverse();
  return { score: last[end] as number, positions };
}

interface Ranked<T> {
  item: T;
  hit: FuzzyHit;
  searched: string;
}

/** Ranks items by score, then recent activity, an earlier match start, a shorter text. */
export function rank<T>(items: T[], query: string, searched: (t: T) => string, activity: (t: T) => number, limit: number): Array<Ranked<T>> {
  const out: Array<Ranked<T>> = [];
  for (const item of items) {
    const s = searched(item);
    const hit = fuzzyMatch(query, s);
    if (hit) out.push({ item, hit, searched: s });
  }
  out.sort(
    (a, b) =>
      b.hit.score - a.hit.score ||
      activity(b.item) - activity(a.item) ||
      (a.hit.positions[0] ?? 0) - (b.hit.positions[0] ?? 0) ||
      a.searched.length - b.searched.length,
  );
  return out.slice(0, limit);
}

/** Splits match positions of "title project" into those of the title and of the project. */
export function splitPositions(positions: number[], titleLength: number): { title: number[]; project: number[] } {
  return {
    title: positions.filter((p) => p < titleLength),
    project: positions.filter((p) => p > titleLength).map((p) => p - titleLength - 1),
  };
}
