// The diff viewer (loaded on demand) and the dialog that shows one file of a list of changes.
export { LazyDiffViewer } from "./LazyDiffViewer";
export { DiffDialog } from "./DiffDialog";
