// The page preview: which page is shown and where, and the texts of a picked element.
export { boundsKey, pickedText, previewAddress } from "./model/preview";
export { closePreview, openPreview, previewTargetStore, type PreviewTarget } from "./previewTarget";
