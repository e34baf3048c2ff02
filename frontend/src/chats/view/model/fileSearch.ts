// The "@" picker's workspace files from a `fs.search` answer: entries with a path, each with
// its name and folder, at most a screenful (a longer answer reads as truncated, so the picker
// says to keep typing instead of drawing thousands of rows); and the letters of a row that the
// query matched.
import { isObj } from "../../model/json";
import { fuzzyMatch } from "./search";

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

/** The matched letters of a file row: the query's best match in the file's name first, else in
 * its whole path (split into the name's letters and the folder's). Case and accents are ignored. */
export function fileMatch(hit: { path: string; name: string }, query: string): { name: number[]; folder: number[] } {
  if (query === "") return { name: [], folder: [] };
  const inName = fuzzyMatch(query, hit.name);
  if (inName) return { name: inName.positions, folder: [] };
  const cut = hit.path.lastIndexOf("/");
  const inPath = fuzzyMatch(query, hit.path)?.positions ?? [];
  return { name: inPath.filter((i) => i > cut).map((i) => i - cut - 1), folder: inPath.filter((i) => i < cut) };
}
