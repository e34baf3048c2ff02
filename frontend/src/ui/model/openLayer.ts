// Whether a menu, dialog or popover is open on the page. Focus moved by code while one is open
// would close a non-modal one (it closes on focus outside) or fight a modal one; one still drawn
// while it closes is marked closed and does not count.

const openLayer = ["menu", "dialog", "alertdialog"].map((r) => `[role="${r}"]:not([data-state="closed"])`).join(", ");

export function layerOpen(): boolean {
  return document.querySelector(openLayer) !== null;
}
