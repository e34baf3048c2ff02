// The diff viewer on demand, with a placeholder of the diff's height while it loads.
import { lazy, Suspense } from "react";
import type { DiffViewerProps } from "./DiffViewer";
import { placeholderHeight } from "./model/caps";
import "./diff.css";

const Viewer = lazy(() => import("./DiffViewer"));

export function LazyDiffViewer(props: DiffViewerProps) {
  return (
    <Suspense fallback={<div className="cx-diff-placeholder" style={{ height: placeholderHeight(props.diff) }} aria-busy="true" />}>
      <Viewer {...props} />
    </Suspense>
  );
}
