// The application-wide keyboard shortcuts and their labels per platform.

export type HandlerKey =
  | "previousConversation" | "nextConversation" | "back" | "forward" | "focusComposer" | "findInConversation"
  | "search" | "newChat" | "newChatInLastProject" | "archiveConversation" | "toggleSidebar" | "reload"
  | "machineTerminal" | "options" | "keyboardShortcuts";

interface ShortcutRow {
  combo?: string;
  macLabel: string;
  description: string;
  handlerKey?: HandlerKey;
}

const ctrlBacktick = "⌃`";

export const shortcutTable: ShortcutRow[] = [
  { combo: "$mod+Alt+ArrowUp", macLabel: "⌘⌥↑", description: "Previous conversation", handlerKey: "previousConversation" },
  { combo: "$mod+Alt+ArrowDown", macLabel: "⌘⌥↓", description: "Next conversation", handlerKey: "nextConversation" },
  { combo: "$mod+[", macLabel: "⌘[", description: "Back", handlerKey: "back" },
  { combo: "$mod+]", macLabel: "⌘]", description: "Forward", handlerKey: "forward" },
  { combo: "$mod+l", macLabel: "⌘L", description: "Focus message composer", handlerKey: "focusComposer" },
  { combo: "$mod+f", macLabel: "⌘F", description: "Find in conversation", handlerKey: "findInConversation" },
  { macLabel: "⌘1–9 / ⌘0", description: "Jump to one of the first ten chats (hold modifier to reveal)" },
  { combo: "$mod+k", macLabel: "⌘K", description: "Search chats", handlerKey: "search" },
  { combo: "$mod+n", macLabel: "⌘N", description: "New chat", handlerKey: "newChat" },
  { combo: "$mod+Shift+n", macLabel: "⌘⇧N", description: "New chat in last project", handlerKey: "newChatInLastProject" },
  { macLabel: "⌘< / ⌘>", description: "Previous / next agent on New chat" },
  { combo: "$mod+e", macLabel: "⌘E", description: "Archive open chat", handlerKey: "archiveConversation" },
  { combo: "$mod+b", macLabel: "⌘B", description: "Toggle sidebar", handlerKey: "toggleSidebar" },
  { combo: "$mod+r", macLabel: "⌘R", description: "Reload app", handlerKey: "reload" },
  { combo: "$mod+Shift+t", macLabel: "⌘⇧T", description: "Machine terminal", handlerKey: "machineTerminal" },
  { macLabel: ctrlBacktick, description: "Show or hide the chat's terminal" },
  { macLabel: "⌘⇧Enter", description: "Maximize or restore the chat's terminal" },
  { combo: "$mod+,", macLabel: "⌘,", description: "Options", handlerKey: "options" },
  { combo: "$mod+/", macLabel: "⌘/", description: "Keyboard shortcuts", handlerKey: "keyboardShortcuts" },
  { macLabel: "⌘U / ⌘O / ⌘I / ⌘A / ⌘D / ⌘S / ⌘T / ⌘Y", description: "Options tab (hold modifier to reveal)" },
  { macLabel: "⌃Tab / ⌃⇧Tab", description: "Next / previous Options tab" },
  { macLabel: "Enter", description: "Send message" },
  { macLabel: "⇧Enter / ⌘Enter", description: "Newline" },
  { macLabel: "Esc", description: "Close a popover" },
];

export function platformLabel(macLabel: string, isMac: boolean): string {
  if (isMac) return macLabel;
  return macLabel.replace(/[⌘⌃]/g, "Ctrl+").replace(/⇧/g, "Shift+").replace(/⌥/g, "Alt+");
}

export function handlerLabel(key: HandlerKey, isMac: boolean, phone: boolean): string {
  if (phone) return "";
  const row = shortcutTable.find((r) => r.handlerKey === key);
  return row ? platformLabel(row.macLabel, isMac) : "";
}

/** The rows of the shortcuts dialog (Mac notation): Enter sends unless the setting is off. */
export function dialogRows(sendOnEnter: boolean): ShortcutRow[] {
  if (sendOnEnter) return shortcutTable;
  return shortcutTable.map((r) =>
    r.description === "Send message"
      ? { ...r, macLabel: "⌘Enter" }
      : r.description === "Newline"
        ? { ...r, macLabel: "Enter / ⇧Enter" }
        : r,
  );
}

/** A label split into alternatives, each split into key caps. */
export function keyCaps(label: string): string[][] {
  return label.split(" / ").map((alt) => alt.match(/[⌘⌃⇧⌥↑↓]|[^⌘⌃⇧⌥↑↓+\s]+/gu) ?? []);
}

export interface KeyEventLike {
  key: string;
  code: string;
  shiftKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  ctrlKey: boolean;
  isComposing?: boolean;
  keyCode?: number;
  getModifierState?(key: string): boolean;
}

export const isComposing = (e: KeyEventLike): boolean => e.isComposing === true || e.keyCode === 229;

export function closeTerminalChord(e: KeyEventLike, isMac: boolean): boolean {
  if (e.code !== "KeyW" || e.altKey) return false;
  return isMac ? e.metaKey && !e.ctrlKey && !e.shiftKey : e.ctrlKey && e.shiftKey && !e.metaKey;
}
export const closeTerminalLabel = (isMac: boolean) => (isMac ? "⌘W" : "Ctrl+Shift+W");

export const terminalToggleChord = (e: KeyEventLike): boolean =>
  e.code === "Backquote" && e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey;
export const terminalToggleLabel = (isMac: boolean) => (isMac ? ctrlBacktick : "Ctrl+`");

export function terminalMaximizeChord(e: KeyEventLike, isMac: boolean): boolean {
  if (e.key !== "Enter" || !e.shiftKey || e.altKey) return false;
  return isMac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
}
export const terminalMaximizeLabel = (isMac: boolean) => platformLabel("⌘⇧Enter", isMac);
