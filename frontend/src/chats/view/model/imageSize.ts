// An image's dimensions read from its header, before anything decodes it: a small file can
// hold a picture of billions of pixels (16 000 × 16 000 in 30 KB), whose decoding takes the
// page's process gigabytes. Images past the bound are not drawn.

export const maxImagePixels = 40_000_000;
/** How much of a data address is read for the header (a JPEG's frame header can follow metadata). */
const headerBytes = 1 << 20;

export interface ImageSize {
  width: number;
  height: number;
}

// Past the end reads as 0: every reader checks the length it needs first.
const u8 = (b: Uint8Array, at: number): number => b[at] ?? 0;
const be16 = (b: Uint8Array, at: number) => (u8(b, at) << 8) | u8(b, at + 1);
const le16 = (b: Uint8Array, at: number) => u8(b, at) | (u8(b, at + 1) << 8);
const be32 = (b: Uint8Array, at: number) => ((u8(b, at) << 24) | (u8(b, at + 1) << 16) | (u8(b, at + 2) << 8) | u8(b, at + 3)) >>> 0;
const le24 = (b: Uint8Array, at: number) => u8(b, at) | (u8(b, at + 1) << 8) | (u8(b, at + 2) << 16);
const le32 = (b: Uint8Array, at: number) => (u8(b, at) | (u8(b, at + 1) << 8) | (u8(b, at + 2) << 16) | (u8(b, at + 3) << 24)) | 0;
const ascii = (b: Uint8Array, at: number, text: string) => {
  if (at + text.length > b.length) return false;
  for (let i = 0; i < text.length; i++) if (u8(b, at + i) !== text.charCodeAt(i)) return false;
  return true;
};

function jpegSize(b: Uint8Array): ImageSize | null {
  let at = 2;
  while (at + 9 < b.length) {
    if (u8(b, at) !== 0xff) return null;
    const marker = u8(b, at + 1);
    if (marker === 0xff) {
      at += 1; // fill byte
      continue;
    }
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {
      at += 2;
      continue;
    }
    const length = be16(b, at + 2);
    if (length < 2) return null;
    const frame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (frame) return { width: be16(b, at + 7), height: be16(b, at + 5) };
    at += 2 + length;
  }
  return null;
}

function webpSize(b: Uint8Array): ImageSize | null {
  if (ascii(b, 12, "VP8 ") && b.length >= 30) return { width: le16(b, 26) & 0x3fff, height: le16(b, 28) & 0x3fff };
  if (ascii(b, 12, "VP8L") && b.length >= 25) {
    const bits = (u8(b, 21) | (u8(b, 22) << 8) | (u8(b, 23) << 16) | (u8(b, 24) << 24)) >>> 0;
    return { width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
  }
  if (ascii(b, 12, "VP8X") && b.length >= 30) return { width: le24(b, 24) + 1, height: le24(b, 27) + 1 };
  return null;
}

// AVIF (ISO base media): the image spatial extents property of the primary image.
function avifSize(b: Uint8Array): ImageSize | null {
  const end = Math.min(b.length, 1 << 16) - 12;
  for (let at = 8; at < end; at++) {
    if (ascii(b, at, "ispe")) return { width: be32(b, at + 8), height: be32(b, at + 12) };
  }
  return null;
}

/** The dimensions in an image file's header; null when it is no image this page draws or the header is cut short. */
export function imageSize(b: Uint8Array): ImageSize | null {
  if (b.length >= 24 && u8(b, 0) === 0x89 && ascii(b, 1, "PNG\r\n\u001a\n") && ascii(b, 12, "IHDR")) {
    return { width: be32(b, 16), height: be32(b, 20) };
  }
  if (b.length >= 10 && (ascii(b, 0, "GIF87a") || ascii(b, 0, "GIF89a"))) return { width: le16(b, 6), height: le16(b, 8) };
  if (b.length >= 4 && u8(b, 0) === 0xff && u8(b, 1) === 0xd8) return jpegSize(b);
  if (ascii(b, 0, "RIFF") && ascii(b, 8, "WEBP")) return webpSize(b);
  if (b.length >= 26 && ascii(b, 0, "BM")) return { width: Math.abs(le32(b, 18)), height: Math.abs(le32(b, 22)) };
  if (ascii(b, 4, "ftyp")) return avifSize(b);
  return null;
}

/** The first bytes of a base64 data address; null when it is none. */
export function dataUrlHead(src: string): Uint8Array | null {
  const comma = src.indexOf(",");
  if (!src.startsWith("data:") || comma < 0 || !src.slice(0, comma).endsWith(";base64")) return null;
  // Whole groups of four characters decode on their own.
  const chars = Math.floor(Math.min(src.length - comma - 1, (headerBytes / 3) * 4) / 4) * 4;
  try {
    const text = atob(src.slice(comma + 1, comma + 1 + chars));
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes;
  } catch {
    return null;
  }
}

export type ImageFit = { kind: "drawn"; size: ImageSize } | { kind: "too_large"; size: ImageSize } | { kind: "unreadable" };

/** Whether an image of these dimensions is drawn. */
export function fitOf(size: ImageSize | null): ImageFit {
  if (!size || size.width <= 0 || size.height <= 0) return { kind: "unreadable" };
  return size.width * size.height > maxImagePixels ? { kind: "too_large", size } : { kind: "drawn", size };
}

/** "16,000 × 16,000 pixels" */
export function sizeText(size: ImageSize): string {
  return `${size.width.toLocaleString("en-US")} × ${size.height.toLocaleString("en-US")} pixels`;
}
