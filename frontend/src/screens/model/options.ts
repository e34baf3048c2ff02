// The Options screen's tabs and their keyboard keys, and the small formatting rules of its
// General tab.
import type { KeyEventLike } from "../../shortcuts/model/table";

export const optionTabs = [
  { id: "general", label: "General", key: "u" },
  { id: "notifications", label: "Notifications", key: "o" },
  { id: "sandboxes", label: "Machines", key: "i" },
  { id: "agents", label: "Agents", key: "a" },
  { id: "collaboration", label: "Collaboration", key: "d" },
  { id: "skills", label: "Skills", key: "s" },
  { id: "integrations", label: "Integrations", key: "t" },
  { id: "account", label: "Account", key: "y" },
] as const;

export type OptionTabId = (typeof optionTabs)[number]["id"];

export const isOptionTab = (id: unknown): id is OptionTabId => optionTabs.some((t) => t.id === id);

interface TabKeyContext {
  isMac: boolean;
  /** Focus is in an input, textarea, select or editable element. */
  editing: boolean;
  /** A dialog or menu is open, or the event was handled already, or text is being composed. */
  blocked: boolean;
}

/**
 * The tab a key press selects, or null. Ctrl+Tab and Ctrl+Shift+Tab step through the tabs;
 * Cmd (Apple) or Ctrl (elsewhere) with a tab's letter selects it, by key or physical key. In
 * an editable field "a" is left to the field (select all); the other letters still switch.
 */
export function tabForKey(e: KeyEventLike, current: OptionTabId, c: TabKeyContext): OptionTabId | null {
  if (c.blocked) return null;
  const at = optionTabs.findIndex((t) => t.id === current);
  if (e.key === "Tab" && e.ctrlKey && !e.metaKey && !e.altKey) {
    const step = e.shiftKey ? -1 : 1;
    return optionTabs[(at + step + optionTabs.length) % optionTabs.length]?.id ?? null;
  }
  const mod = c.isMac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
  if (!mod || e.altKey || e.shiftKey) return null;
  const letter = e.key.length === 1 ? e.key.toLowerCase() : "";
  const physical = typeof e.code === "string" && /^Key[A-Z]$/.test(e.code) ? e.code.slice(3).toLowerCase() : "";
  const byKey = optionTabs.find((t) => t.key === letter);
  const tab = byKey ?? optionTabs.find((t) => t.key === physical && !/^[a-z]$/.test(letter));
  if (tab?.key === "a" && c.editing) return null;
  return tab?.id ?? null;
}

export const tabShortcutLabel = (key: string, isMac: boolean) => (isMac ? `⌘${key.toUpperCase()}` : `Ctrl+${key.toUpperCase()}`);
export const tabAriaShortcut = (key: string, isMac: boolean) => `${isMac ? "Meta" : "Control"}+${key}`;

/** Where the tab letter sits in its label, for the underline while the modifier is held. */
export function letterAt(label: string, key: string): number {
  return label.toLowerCase().indexOf(key.toLowerCase());
}

/** The size of the local history copies: KB under 1 MB, then MB with one decimal under 10 MB. */
export function historySize(bytes: number): string {
  if (bytes < 1_000_000) return `${Math.max(1, Math.round(bytes / 1000))} KB`;
  const mb = bytes / 1_000_000;
  return mb < 10 ? `${mb.toFixed(1)} MB` : `${Math.round(mb)} MB`;
}

export const chatCount = (n: number) => `${n} ${n === 1 ? "chat" : "chats"}`;

export interface PushDevice {
  device_id: string;
  label: string;
  platform: string;
  muted: boolean;
  via_account: boolean;
}

interface PushOutcome {
  device_id: string;
  ok: boolean;
  gone: boolean;
  error: string | null;
}

/** A phone's line under its name: its kind, and whether it came through the account or is muted. */
export const phoneLine = (d: PushDevice) =>
  (d.platform === "ios" ? "iPhone or iPad" : "Android") + (d.via_account ? " · via account" : "") + (d.muted ? " · muted" : "");

/** What a test push reached: each phone by the first 8 characters of its id. */
export function testReport(outcomes: PushOutcome[]): string {
  if (outcomes.length === 0) return "No phones registered.";
  return outcomes
    .map((o) => `${o.device_id.slice(0, 8)}: ${o.ok ? "sent" : o.gone ? "gone, removed" : o.error || "failed"}`)
    .join(" · ");
}

/**
 * Where the tab row scrolls so the selected tab shows with `margin` px to spare on each side
 * (as far as the row allows); null when it is in view already.
 */
export function tabScrollTarget(tab: { left: number; width: number }, row: { scrollLeft: number; width: number; scrollWidth: number }, margin = 28): number | null {
  const max = Math.max(0, row.scrollWidth - row.width);
  let to = row.scrollLeft;
  if (tab.left - margin < row.scrollLeft) to = tab.left - margin;
  else if (tab.left + tab.width + margin > row.scrollLeft + row.width) to = tab.left + tab.width + margin - row.width;
  to = Math.min(max, Math.max(0, to));
  return to === row.scrollLeft ? null : to;
}

/** Which sides of the tab row can still scroll (they fade on narrow windows). */
export function tabRowFades(row: { scrollLeft: number; width: number; scrollWidth: number }): { start: boolean; end: boolean } {
  return { start: row.scrollLeft > 0.5, end: row.scrollLeft + row.width < row.scrollWidth - 0.5 };
}

/** What the Notifications tab says as it turns notifications on and tests them. */
export const notificationLines = {
  requesting: "Requesting notification permission from your system…",
  grantedApple: "Notification permission granted. Notifications are enabled.",
  enabled: "Notifications enabled. Your system controls notification permissions.",
  testSent: "Test requested. If nothing appears, check your system notification settings and Focus mode.",
  testRefused: "Notifications are off or permission is denied. Check your system notification settings.",
} as const;

export const phonePushTexts = {
  hint: "Your machines push to this phone while Palvenor is closed.",
  on: "This phone now gets pushes from your account's machines.",
  off: "This phone no longer gets pushes.",
  incomplete: "This phone's push registration came back incomplete. Try again.",
} as const;
