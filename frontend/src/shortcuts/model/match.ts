// Combo matching: "Mod+Key" presses separated by blanks. A press matches when its key equals
// the event's key (ignoring case) or its code, every named modifier is held and no other one.
import type { KeyEventLike } from "./table";

const modifiers = ["Shift", "Meta", "Alt", "Control"] as const;
type Modifier = (typeof modifiers)[number];

export interface MatchPlatform {
  isMac: boolean;
  isWindows: boolean;
}

type Press = { mods: Modifier[]; key: string };

function parseCombo(combo: string, p: MatchPlatform): Press[] {
  return combo
    .trim()
    .split(" ")
    .map((press) => {
      const parts = press.split(/\b\+/);
      const key = parts.pop() ?? "";
      const mods = parts.map((m) => (m === "$mod" ? (p.isMac ? "Meta" : "Control") : m)) as Modifier[];
      return { mods, key };
    });
}

function held(e: KeyEventLike, mod: Modifier, p: MatchPlatform): boolean {
  const direct = { Shift: e.shiftKey, Meta: e.metaKey, Alt: e.altKey, Control: e.ctrlKey }[mod];
  if (direct) return true;
  const altGraph = e.getModifierState?.("AltGraph") === true;
  return altGraph && (mod === "Alt" || (p.isWindows && mod === "Control"));
}

function matchesPress(e: KeyEventLike, press: Press, p: MatchPlatform): boolean {
  const keyMatches = press.key.toUpperCase() === e.key.toUpperCase() || press.key === e.code;
  if (!keyMatches) return false;
  if (press.mods.some((m) => !held(e, m, p))) return false;
  return !modifiers.some((m) => !press.mods.includes(m) && press.key !== m && held(e, m, p));
}

const sequenceTimeoutMs = 1000;

/** A key-down handler for a set of combos; sequences must complete within a second. */
export function createMatcher(
  bindings: Array<[string, (e: KeyboardEvent) => void]>,
  p: MatchPlatform,
): (e: KeyboardEvent) => void {
  const parsed = bindings.map(([combo, fn]) => ({ presses: parseCombo(combo, p), fn }));
  const progress = new Map<number, number>();
  let timer: ReturnType<typeof setTimeout> | null = null;
  return (e) => {
    parsed.forEach((b, i) => {
      const at = progress.get(i) ?? 0;
      const press = b.presses[at];
      if (press && matchesPress(e, press, p)) {
        if (at + 1 < b.presses.length) progress.set(i, at + 1);
        else {
          progress.delete(i);
          b.fn(e);
        }
      } else if (!modifiers.includes(e.key as Modifier)) {
        progress.delete(i);
      }
    });
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => progress.clear(), sequenceTimeoutMs);
  };
}
