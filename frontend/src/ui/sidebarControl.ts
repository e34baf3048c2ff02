// What goes before the "Show sidebar" button while the sidebar is hidden: on macOS inside the
// app a drag area for the window buttons, in a desktop browser three coloured dots in the same
// place (none on a narrow screen), nothing on the other desktop windows and on phones.
import type { Platform } from "../bridge/platform";

type SidebarPrefix = "window-buttons" | "dots" | "none";

export function sidebarPrefix(p: Pick<Platform, "inShell" | "mac" | "phone">, narrow: boolean): SidebarPrefix {
  if (p.inShell) return p.mac ? "window-buttons" : "none";
  return p.phone || narrow ? "none" : "dots";
}

/** The prefix's width (58 px) and the button's (34 px): what the chat header keeps for them. */
export const sidebarControlWidth = (prefix: SidebarPrefix): number => (prefix === "none" ? 34 : 92);
