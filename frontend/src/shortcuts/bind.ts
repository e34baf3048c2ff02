// Binding the shortcut table on the window, the overlay test and the hold-the-modifier reveal.
import { createStore } from "zustand/vanilla";
import { createMatcher, type MatchPlatform } from "./model/match";
import { isComposing, shortcutTable, type HandlerKey } from "./model/table";

/** True while a dialog, alert dialog, menu, the command palette or a keyboard overlay is open. */
export function overlayOpen(doc: Document = document): boolean {
  return (
    doc.querySelector(
      '[role="dialog"]:not([data-state="closed"]), [role="alertdialog"], [role="menu"], [cmdk-root], [data-keyboard-overlay]',
    ) !== null
  );
}

export type ShortcutHandlers = Partial<Record<HandlerKey, (e: KeyboardEvent) => void>>;

/** Binds every row with a combo and a handler; shortcuts fire even while typing in a field. */
export function bindShortcuts(target: Window, handlers: () => ShortcutHandlers, p: MatchPlatform): () => void {
  const bindings: Array<[string, (e: KeyboardEvent) => void]> = [];
  for (const row of shortcutTable) {
    if (!row.combo || !row.handlerKey) continue;
    const key = row.handlerKey;
    bindings.push([row.combo, (e) => handlers()[key]?.(e)]);
  }
  const onKey = createMatcher(bindings, p);
  target.addEventListener("keydown", onKey);
  return () => target.removeEventListener("keydown", onKey);
}

export const revealStore = createStore<{ revealed: boolean }>(() => ({ revealed: false }));

const revealDelayMs = 100;

/** Number badges appear while the primary modifier alone is held for 100 ms. */
export function installReveal(target: Window, isMac: boolean, doc: Document = target.document): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const clear = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (revealStore.getState().revealed) revealStore.setState({ revealed: false });
  };
  const onKey = (e: KeyboardEvent) => {
    const primary = isMac ? e.metaKey : e.ctrlKey;
    const other = isMac ? e.ctrlKey : e.metaKey;
    if (primary && !e.altKey && !e.shiftKey && !other && !isComposing(e) && !overlayOpen(doc)) {
      if (revealStore.getState().revealed || timer !== null) return;
      timer = setTimeout(() => {
        timer = null;
        if (!overlayOpen(doc)) revealStore.setState({ revealed: true });
      }, revealDelayMs);
      return;
    }
    clear();
  };
  const opts = { capture: true } as const;
  target.addEventListener("keydown", onKey, opts);
  target.addEventListener("keyup", onKey, opts);
  target.addEventListener("blur", clear);
  target.addEventListener("pointerdown", clear, opts);
  doc.addEventListener("visibilitychange", clear);
  return () => {
    clear();
    target.removeEventListener("keydown", onKey, opts);
    target.removeEventListener("keyup", onKey, opts);
    target.removeEventListener("blur", clear);
    target.removeEventListener("pointerdown", clear, opts);
    doc.removeEventListener("visibilitychange", clear);
  };
}
