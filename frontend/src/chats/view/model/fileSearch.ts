// The "@" picker's workspace files from a `fs.search` answer: entries with a path, each with
// its name and folder, at most a screenful (a longer answer reads as truncated, so the picker
// says to keep typing instead of drawing thousands of rows); and the letters of a row that the
// query matched.
import { isObj } from "../../model/json";

export interface FileHit {
  path: string;
  name: string;
  workspace_path: string;
}

export const fileRowsShown = 50;

const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function fileHits(answer: unknown, workspacePath: string): { hits: FileHit[]; truncated: boolean } {
  const o = isObj(answer) ? answer : {};
  const list = Array.isArray(o.files) ? o.files : [];
  const hits: FileHit[] = [];
  for (const f of list) {
    if (!isObj(f) || str(f.path) === "") continue;
    if (hits.length === fileRowsShown) return { hits, truncated: true };
    const path = str(f.path);
    hits.push({ path, name: str(f.name) || path.split("/").pop() || path, workspace_path: str(f.workspace_path) || str(o.workspace_path) || workspacePath });
  }
  return { hits, truncated: o.truncated === true };
}

/** Where the query's letters occur in order in the text (case ignored), or null. */
function subsequence(text: string, query: string): number[] | null {
  const t = text.toLowerCase();
  const at: number[] = [];
  let from = 0;
  for (const ch of query.toLowerCase()) {
    const i = t.indexOf(ch, from);
    if (i < 0) return null;
    at.push(i);
    from = i + ch.length;
  }
  return at;
}

/** The matched letters of a file row: a subsequence of the query in the file's name first, else
 * in its whole path (split into the name's letters and the folder's). */
export function fileMatch(hit: { path: string; name: string }, query: string): { name: number[]; folder: number[] } {
  if (query === "") return { name: [], folder: [] };
  const inName = subsequence(hit.name, query);
  if (inName) return { name: inName, folder: [] };
  const cut = hit.path.lastIndexOf("/");
  const inPath = subsequence(hit.path, query) ?? [];
  return { name: inPath.filter((i) => i > cut).map((i) => i - cut - 1), folder: inPath.filter((i) => i < cut) };
}
