// Link opening: only web addresses (http and https) ever leave the page. This module is the
// only sender of the URL-opening commands; the command layer refuses them.
import { invoke } from "@palvenor/framework";
import { platform } from "./platform";

// C0 controls, DEL and C1 controls: the opener refuses an address holding one.
const isControl = (c: string) => c.charCodeAt(0) < 0x20 || (c.charCodeAt(0) >= 0x7f && c.charCodeAt(0) <= 0x9f);

export function isWebAddress(url: string): boolean {
  if (Array.from(url).some(isControl)) return false;
  try {
    const { protocol } = new URL(url);
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

function openWindow(url: string): void {
  window.open(url, "_blank", "noopener,noreferrer");
}

const openUrl = (url: string, withApp?: string) =>
  invoke("plugin:opener|open_url", withApp === undefined ? { url } : { url, with: withApp });

/** Opens a web address in the user's browser. */
export async function openExternal(url: string): Promise<void> {
  if (!isWebAddress(url)) return;
  if (!platform().inShell) {
    openWindow(url);
    return;
  }
  await openUrl(url);
}
