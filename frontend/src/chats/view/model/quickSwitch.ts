// The sidebar's quick switch: holding the modifier (Command on macOS, Control elsewhere) alone
// numbers the first 10 rows after 100 ms, and a digit then opens the numbered row (0 is the
// tenth). Any other key blocks the numbers until the modifier is let go.
import { isComposing } from "../../../shortcuts/model/table";

const quickSwitchRows = 10;
const quickSwitchDelayMs = 100;

export interface QuickKey {
  type: "keydown" | "keyup";
  key: string;
  code: string;
  repeat: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  isComposing: boolean;
  /** 229 while an input method handles the key (WebKit's last Enter of a composition). */
  keyCode?: number;
}

interface QuickSwitchDeps<R> {
  mac: boolean;
  /** The rows shown now, in order. */
  rows(): readonly R[];
  /** Whether the row can still be opened (still listed, not being created). */
  canOpen(row: R): boolean;
  open(row: R): void;
  dialogOpen(): boolean;
  /** Whether the open chat can be archived now (its shortcut is the modifier and E). */
  canArchiveOpen(): boolean;
  /** Called with the numbered rows while the numbers show, else with null. */
  show(rows: readonly R[] | null): void;
  later(fn: () => void, ms: number): () => void;
}

export class QuickSwitch<R> {
  readonly #d: QuickSwitchDeps<R>;
  #snapshot: readonly R[] | null = null;
  #blocked = false;
  #shown = false;
  #cancel: (() => void) | null = null;

  constructor(deps: QuickSwitchDeps<R>) {
    this.#d = deps;
  }

  get #modifier(): string {
    return this.#d.mac ? "Meta" : "Control";
  }

  #setShown(on: boolean): void {
    if (on === this.#shown) return;
    this.#shown = on;
    this.#d.show(on ? this.#snapshot : null);
  }

  /** Hides the numbers and keeps them hidden until the modifier is let go. */
  #block(): void {
    this.#blocked = true;
    this.#cancel?.();
    this.#cancel = null;
    this.#setShown(false);
  }

  reset(): void {
    this.#cancel?.();
    this.#cancel = null;
    this.#snapshot = null;
    this.#blocked = false;
    this.#setShown(false);
  }

  /** Answers true when the key was the quick switch's own (the caller then stops it). */
  key(e: QuickKey): boolean {
    const held = this.#d.mac ? e.metaKey : e.ctrlKey;
    if (e.type === "keyup") {
      if (e.key === this.#modifier) this.reset();
      return false;
    }
    if (e.key === this.#modifier) {
      if (e.repeat || this.#snapshot !== null || this.#blocked) return false;
      const other = this.#d.mac ? e.ctrlKey : e.metaKey;
      if (other || e.altKey || e.shiftKey || isComposing(e) || this.#d.dialogOpen()) {
        this.#blocked = true;
        return false;
      }
      this.#snapshot = this.#d.rows().slice(0, quickSwitchRows);
      this.#cancel = this.#d.later(() => {
        this.#cancel = null;
        if (this.#snapshot !== null && !this.#blocked) this.#setShown(true);
      }, quickSwitchDelayMs);
      return false;
    }
    if (this.#snapshot === null || this.#blocked || !held) return false;
    const digit = /^Digit([0-9])$/.exec(e.code)?.[1] ?? (/^[0-9]$/.test(e.key) ? e.key : null);
    const plain = !e.altKey && !e.shiftKey && !(this.#d.mac ? e.ctrlKey : e.metaKey) && !isComposing(e);
    if (digit !== null && plain && !this.#d.dialogOpen()) {
      if (e.repeat) return true;
      const n = Number(digit);
      const row = this.#snapshot[n === 0 ? 9 : n - 1];
      if (row !== undefined && this.#d.canOpen(row)) this.#d.open(row);
      return true;
    }
    if (plain && e.key.toLowerCase() === "e" && this.#d.canArchiveOpen()) return false;
    this.#block();
    return false;
  }

  /** A pointer press, or focus moving into a dialog, hides the numbers while a snapshot exists. */
  interrupt(): void {
    if (this.#snapshot !== null) this.#block();
  }
}
