// The diff viewer chunk: unified diffs parsed into files, long files capped, later files folded
// once a running total is reached, code coloured where the language is known; in review mode a
// gutter click picks lines to comment on, and comments hang under the lines they are about.
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { Decoration, Diff, Hunk, parseDiff, tokenize, type ChangeData, type FileData, type HunkData, type HunkTokens } from "react-diff-view";
import "react-diff-view/style/index.css";
import type { Root } from "hast";
import { highlightTree, isGrammarLoaded, loadGrammar } from "../highlight/highlight";
import { grammarForPath, type Grammar } from "../highlight/model/languages";
import { fileLineCap, firstFolded, foldText, highlightMaxChanged, indentColumns, plainLineCap, plainTone, plural } from "./model/caps";
import { withGitHeaders } from "./model/headers";
import { anchorKey, clickLine, type LineSelection, type Side } from "./model/selection";

/** A comment drawn under the line it ends on. */
export interface DiffAnnotation {
  id: string;
  path: string;
  side: Side;
  lineEnd: number;
  node: ReactNode;
}

export interface DiffReview {
  selection: LineSelection | null;
  onSelect: (s: LineSelection) => void;
  annotations: readonly DiffAnnotation[];
  /** Drawn under the selection's last line. */
  composer: ReactNode;
}

export interface DiffViewerProps {
  diff: string;
  /** The hunks were made up by the page: no hunk headers are shown. */
  syntheticHunks?: boolean;
  /** No height cap. */
  expanded?: boolean;
  review?: DiffReview;
}

const changedCount = (f: FileData) => f.hunks.reduce((n, h) => n + h.changes.filter((c) => c.type !== "normal").length, 0);
const lineCount = (f: FileData) => f.hunks.reduce((n, h) => n + h.changes.length, 0);
const pathOf = (f: FileData) => (f.type === "delete" ? f.oldPath : f.newPath) || f.oldPath || f.newPath;

function capHunks(hunks: HunkData[], cap: number): HunkData[] {
  const out: HunkData[] = [];
  let left = cap;
  for (const h of hunks) {
    if (left <= 0) break;
    if (h.changes.length <= left) {
      out.push(h);
      left -= h.changes.length;
    } else {
      out.push({ ...h, changes: h.changes.slice(0, left) });
      left = 0;
    }
  }
  return out;
}

function parse(text: string): FileData[] {
  try {
    return parseDiff(withGitHeaders(text), { nearbySequences: "zip" }).filter((f) => f.hunks.length > 0);
  } catch {
    return [];
  }
}

// Token cache per file and per capped or full view.
const tokenCache = new Map<string, HunkTokens>();
const tokenCacheMax = 200;

function tokensFor(key: string, hunks: HunkData[], grammar: Grammar): HunkTokens | undefined {
  const hit = tokenCache.get(key);
  if (hit) return hit;
  if (!isGrammarLoaded(grammar)) return undefined;
  try {
    const tokens = tokenize(hunks, {
      highlight: true,
      language: grammar,
      // The tokenizer takes the node list of the coloured tree.
      refractor: { highlight: (text: string, lang: string): Root["children"] => highlightTree(lang as Grammar, text)?.children ?? [{ type: "text", value: text }] } as never,
    });
    if (tokenCache.size >= tokenCacheMax) tokenCache.delete(tokenCache.keys().next().value as string);
    tokenCache.set(key, tokens);
    return tokens;
  } catch {
    return undefined;
  }
}

function lineClass(change: ChangeData): string {
  return `cx-diff-indent-${indentColumns(change.content)}`;
}

function reviewProps(review: DiffReview | undefined, path: string, hunks: HunkData[]) {
  if (!review) return {};
  const lines = hunks.flatMap((h) => h.changes);
  const widgets: Record<string, ReactNode[]> = {};
  for (const a of review.annotations) {
    if (a.path !== path) continue;
    const key = anchorKey(lines, a.side, a.lineEnd);
    if (key) (widgets[key] ??= []).push(<div key={a.id}>{a.node}</div>);
  }
  const sel = review.selection?.path === path ? review.selection : null;
  if (sel && review.composer) (widgets[sel.lastKey] ??= []).push(<div key="composer">{review.composer}</div>);
  const drawn: Record<string, ReactNode> = {};
  for (const [k, nodes] of Object.entries(widgets)) drawn[k] = <div className="cx-diff-widget">{nodes}</div>;
  return {
    selectedChanges: sel?.keys ?? [],
    widgets: drawn,
    gutterEvents: {
      onClick: ({ change }: { change: ChangeData | null }, e: { shiftKey: boolean }) => {
        if (change) review.onSelect(clickLine(review.selection, path, lines, change, e.shiftKey));
      },
    },
  };
}

function DiffFile({ file, diffKey, sticky, synthetic, review }: { file: FileData; diffKey: string; sticky: boolean; synthetic: boolean; review?: DiffReview }) {
  const [full, setFull] = useState(false);
  const total = lineCount(file);
  const hunks = useMemo(() => (full || total <= fileLineCap ? file.hunks : capHunks(file.hunks, fileLineCap)), [file, full, total]);
  const path = pathOf(file);
  const grammar = changedCount(file) <= highlightMaxChanged ? grammarForPath(path) : null;
  const [, setLoaded] = useState(0);
  useEffect(() => {
    if (!grammar || isGrammarLoaded(grammar)) return;
    let live = true;
    void loadGrammar(grammar).then(() => live && setLoaded((n) => n + 1));
    return () => {
      live = false;
    };
  }, [grammar]);
  const tokens = grammar ? tokensFor(`${diffKey}\u0000${path}\u0000${full ? "full" : "capped"}`, hunks, grammar) : undefined;
  return (
    <section className="cx-diff-file" aria-label={path}>
      {sticky ? <header className="cx-diff-path">{path}</header> : null}
      <Diff viewType="unified" diffType={file.type} hunks={hunks} tokens={tokens} {...reviewProps(review, path, hunks)} generateLineClassName={({ changes }) => (changes[0] ? lineClass(changes[0]) : undefined)} className="cx-diff-table">
        {(hs) =>
          hs.flatMap((h, i) =>
            synthetic
              ? [<Hunk key={`h${i}`} hunk={h} />]
              : [
                  <Decoration key={`d${i}`} className="cx-diff-hunk-head">
                    {h.content}
                  </Decoration>,
                  <Hunk key={`h${i}`} hunk={h} />,
                ],
          )
        }
      </Diff>
      {total > fileLineCap ? (
        <div className="cx-diff-cap">
          {full ? null : <span>{`${fileLineCap} of ${total} lines`}</span>}
          <button type="button" className="cx-link cx-link-accent" onClick={() => setFull((f) => !f)}>
            {full ? "Show less" : `Show all ${total} lines`}
          </button>
        </div>
      ) : null}
    </section>
  );
}

function PlainDiff({ text }: { text: string }) {
  const [all, setAll] = useState(false);
  const lines = useMemo(() => text.split("\n"), [text]);
  const shown = all ? lines : lines.slice(0, plainLineCap);
  return (
    <div className="cx-diff-plain">
      <pre>
        {shown.map((l, i) => (
          <div key={i} data-tone={plainTone(l)}>
            {l === "" ? "\u00a0" : l}
          </div>
        ))}
      </pre>
      {lines.length > plainLineCap && !all ? (
        <div className="cx-diff-cap">
          <span>{`${plainLineCap} of ${lines.length} lines`}</span>
          <button type="button" className="cx-link cx-link-accent" onClick={() => setAll(true)}>
            {`Show all ${lines.length} lines`}
          </button>
        </div>
      ) : null}
    </div>
  );
}

export default function DiffViewer({ diff, syntheticHunks = false, expanded = false, review }: DiffViewerProps) {
  const files = useMemo(() => parse(diff), [diff]);
  const [unfolded, setUnfolded] = useState(false);
  const diffKey = useMemo(() => `${diff.length}:${diff.slice(0, 64)}:${diff.slice(-64)}`, [diff]);
  if (files.length === 0) {
    return (
      <div className="cx-diff" data-expanded={expanded || undefined}>
        <PlainDiff text={diff} />
      </div>
    );
  }
  const fold = unfolded ? files.length : firstFolded(files.map(changedCount));
  const folded = files.slice(fold);
  const foldedLines = folded.reduce((n, f) => n + changedCount(f), 0);
  return (
    <div className="cx-diff" data-expanded={expanded || undefined} data-synthetic={syntheticHunks || undefined} data-review={review ? "" : undefined}>
      {files.slice(0, fold).map((f, i) => (
        <DiffFile key={`${pathOf(f)}\u0000${i}`} file={f} diffKey={diffKey} sticky={files.length > 1} synthetic={syntheticHunks} review={review} />
      ))}
      {folded.length > 0 ? (
        <div className="cx-diff-fold">
          <div className="cx-diff-fold-head">
            <span>{foldText(folded.length, foldedLines)}</span>
            <button type="button" className="cx-link cx-link-accent" onClick={() => setUnfolded(true)}>
              Show all
            </button>
          </div>
          <ul>
            {folded.map((f, i) => (
              <li key={i}>
                <span className="cx-diff-fold-path">{pathOf(f)}</span>
                <span className="cx-diff-fold-count">{plural(changedCount(f), "line")}</span>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </div>
  );
}
