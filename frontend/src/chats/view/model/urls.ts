// Which addresses the page lets text open or load: web addresses only.

/** The address when it is an absolute http or https address, else null. */
export function webAddress(url: string | null | undefined): string | null {
  if (typeof url !== "string") return null;
  const trimmed = url.trim();
  if (!/^https?:\/\//i.test(trimmed)) return null;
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
