// Which addresses the page lets text open or load: web addresses only.

/** The address when it is an absolute http or https address, else null. */
export function webAddress(url: string | null | undefined): string | null {
  if (typeof url !== "string") return null;
  const trimmed = url.trim();
  if (!/^https?:\/\//i.test(trimmed)) return null;
  // The opener refuses an address holding a control character (the bridge checks the same).
  if (Array.from(trimmed).some((c) => c.charCodeAt(0) < 0x20 || (c.charCodeAt(0) >= 0x7f && c.charCodeAt(0) <= 0x9f))) return null;
  try {
    const parsed = new URL(trimmed);
    if ((parsed.protocol !== "http:" && parsed.protocol !== "https:") || parsed.hostname === "") return null;
    return trimmed;
  } catch {
    return null;
  }
}

/** The Markdown renderer's address filter: anything else becomes an empty address. */
export function markdownUrl(url: string): string {
  return webAddress(url) ?? "";
}

const hostName = (host: string) => host.toLowerCase().replace(/^www\./, "");

/**
 * The host a link really goes to, when its text reads as an address on another host ("github.com/acme"
 * on a link to evil.example): null when the text reads as no address or names the link's own host.
 * Hosts compare in their ASCII form, so a look-alike in other letters differs.
 */
export function otherHostThanShown(text: string, url: string): string | null {
  const shown = text.trim();
  // An address as a person reads one: a scheme, or a dotted name, and no blanks.
  if (shown === "" || /\s/.test(shown) || shown.length > 2048) return null;
  const withScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(shown) ? shown : /^[^/?#@:]+\.[^/?#@:.]{2,}([/?#:].*)?$/u.test(shown) ? `https://${shown}` : null;
  if (withScheme === null) return null;
  let shownHost: string;
  let target: string;
  try {
    shownHost = new URL(withScheme).hostname;
    target = new URL(url).hostname;
  } catch {
    return null;
  }
  if (shownHost === "" || target === "") return null;
  return hostName(shownHost) === hostName(target) ? null : target;
}

/** The host part of a web address, for labels. */
export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return "";
  }
}

const rasterTypes = new Set(["image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp", "image/avif"]);

/** Inline images are drawn only for raster types (no SVG: it can carry scripts and links). */
export function isRasterImage(mediaType: string): boolean {
  return rasterTypes.has(mediaType.toLowerCase());
}

/** A data address for an attached image, or null when its type is not a raster type or its data is not base64. */
export function imageDataUrl(mediaType: string, base64: string): string | null {
  if (!isRasterImage(mediaType) || !/^[A-Za-z0-9+/=\s]*$/.test(base64)) return null;
  return `data:${mediaType.toLowerCase()};base64,${base64.replace(/\s+/g, "")}`;
}
