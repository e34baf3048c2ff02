// A file's diff over the page, opened from a list of changed files: the file's status, folder,
// name and line counts, its place among the files with Previous and Next (the arrow keys, or
// Alt with them over a diff wider than its box), and Close (or Escape). With several files
// they are listed on the left (not on narrow windows), the open one marked.
import { useEffect, useRef } from "react";
import { createPortal } from "react-dom";
import { IconClose } from "../../theme/icons";
import { TextButton } from "../../ui/buttons";
import { useFocusReturn } from "../../ui/focusReturn";
import { LazyDiffViewer } from "./LazyDiffViewer";
import "./diff.css";
import { VisibleText } from "../../ui/VisibleText";

interface DiffDialogFile {
  path: string;
  /** The change's letter (A, M, D, R, …) and its tooltip, when known. */
  status?: string;
  statusTitle?: string;
  added: number;
  removed: number;
  unified: string;
  syntheticHunks?: boolean;
}

export function DiffDialog({ files, at, onAt, onClose }: { files: readonly DiffDialogFile[]; at: number; onAt: (i: number) => void; onClose: () => void }) {
  const f = files[at];
  const body = useRef<HTMLDivElement | null>(null);
  const box = useRef<HTMLDivElement | null>(null);
  useFocusReturn(box);
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        onClose();
        return;
      }
      if (e.ctrlKey || e.metaKey || e.shiftKey) return;
      const wide = body.current ? body.current.scrollWidth > body.current.clientWidth + 1 : false;
      if (wide && !e.altKey) return;
      if (e.key === "ArrowLeft" && at > 0) onAt(at - 1);
      else if (e.key === "ArrowRight" && at < files.length - 1) onAt(at + 1);
    };
    window.addEventListener("keydown", key, true);
    return () => window.removeEventListener("keydown", key, true);
  }, [at, files.length, onAt, onClose]);
  useEffect(() => {
    body.current?.scrollTo({ top: 0 });
  }, [at]);
  if (!f) return null;
  const parts = f.path.split("/");
  const base = parts.pop() ?? f.path;
  // Drawn over the whole page (a caller may sit in a panel beside the sidebar), and still in the
  // caller's tree, so that its events reach the caller as from inside.
  return createPortal(
    <div className="cx-diff-dialog-backdrop" data-diff-dialog="" onPointerDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="cx-diff-dialog" role="dialog" aria-modal="true" aria-label={`Diff of ${f.path}`} ref={box} tabIndex={-1}>
        <div className="cx-diff-dialog-head">
          {f.status ? <span className="cx-diff-letter" data-status={f.status} title={f.statusTitle ?? f.status}>{f.status}</span> : null}
          {parts.length > 0 ? <span className="cx-diff-dialog-dim"><VisibleText text={`${parts.join("/")}/`} /></span> : null}
          <b><VisibleText text={base} /></b>
          <span className="cx-diff-add">{`+${f.added}`}</span>
          <span className="cx-diff-del">{`−${f.removed}`}</span>
          <span className="cx-diff-dialog-grow" />
          {files.length > 1 ? (
            <>
              <span className="cx-diff-dialog-dim">{`${at + 1} / ${files.length}`}</span>
              <TextButton size={24} disabled={at === 0} title="Previous file (←, or ⌥← over a wide diff)" onClick={() => onAt(at - 1)}>Previous file</TextButton>
              <TextButton size={24} disabled={at === files.length - 1} title="Next file (→, or ⌥→ over a wide diff)" onClick={() => onAt(at + 1)}>Next file</TextButton>
            </>
          ) : null}
          <button type="button" className="cx-diff-dialog-close" aria-label="Close diff" onClick={onClose}>
            <IconClose size={14} />
          </button>
        </div>
        <div className="cx-diff-dialog-main">
          {files.length > 1 ? (
            <ul className="cx-diff-dialog-files" aria-label="Files">
              {files.map((x, i) => (
                <li key={`${x.path}\u0000${i}`}>
                  <button type="button" className="cx-diff-dialog-file" aria-current={i === at || undefined} title={x.path} onClick={() => onAt(i)}>
                    {x.status ? <span className="cx-diff-letter" data-status={x.status} title={x.statusTitle ?? x.status}>{x.status}</span> : null}
                    <span className="cx-diff-dialog-file-name"><VisibleText text={x.path.split("/").pop() ?? x.path} /></span>
                    <span className="cx-diff-add">{`+${x.added}`}</span>
                    <span className="cx-diff-del">{`−${x.removed}`}</span>
                  </button>
                </li>
              ))}
            </ul>
          ) : null}
          <div className="cx-diff-dialog-body" ref={body}>
            <LazyDiffViewer key={f.path} diff={f.unified} syntheticHunks={f.syntheticHunks ?? false} expanded />
          </div>
        </div>
      </div>
    </div>,
    document.body,
  );
}
