// The sidebar's view state, kept for the page's life: projects collapsed or showing all their
// rows, chats whose forks are hidden, the chat or project being renamed, the open menu, and the
// quick switch's numbers.
import { createStore } from "zustand/vanilla";
import type { RailView } from "../model/sidebarRail";

export interface RailState extends RailView {
  /** The chat ("chat:" + row key) or project ("project:" + project key) being renamed. */
  renaming: string | null;
  /** The rail key of the item whose menu is open (a right-click opens it too). */
  menu: string | null;
  /** The quick switch's numbers by row key, while they show. */
  numbers: ReadonlyMap<string, number>;
}

export const railView = createStore<RailState>(() => ({
  collapsed: new Set(),
  expanded: new Set(),
  hiddenChildren: new Set(),
  renaming: null,
  menu: null,
  numbers: new Map(),
}));

type SetName = "collapsed" | "expanded" | "hiddenChildren";

/** Puts the key in one of the sets (or takes it out). */
export function setIn(which: SetName, key: string, on: boolean): void {
  railView.setState((s) => {
    if (s[which].has(key) === on) return {};
    const next = new Set(s[which]);
    if (on) next.add(key);
    else next.delete(key);
    return { [which]: next };
  });
}

export const setRenaming = (renaming: string | null) => railView.setState({ renaming });
export const setMenu = (menu: string | null) => railView.setState({ menu });
