import { describe, expect, it } from "vitest";
import { dataUrlHead, fitOf, imageSize, maxImagePixels, sizeText } from "./imageSize";

const bytes = (...parts: (string | number[])[]) =>
  new Uint8Array(parts.flatMap((p) => (typeof p === "string" ? Array.from(p, (c) => c.charCodeAt(0)) : p)));
const be32 = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const le16 = (n: number) => [n & 255, (n >>> 8) & 255];
const le24 = (n: number) => [n & 255, (n >>> 8) & 255, (n >>> 16) & 255];
const le32 = (n: number) => [...le16(n & 0xffff), ...le16((n >>> 16) & 0xffff)];

const png = (w: number, h: number) => bytes([0x89], "PNG\r\n\u001a\n", be32(13), "IHDR", be32(w), be32(h), [8, 6, 0, 0, 0]);
const gif = (w: number, h: number) => bytes("GIF89a", le16(w), le16(h), [0, 0, 0]);
// A JPEG whose frame header follows an application segment and a fill byte.
const jpeg = (w: number, h: number) =>
  bytes([0xff, 0xd8, 0xff, 0xe0], [0, 6], "JFIF", [0xff, 0xff, 0xc2], [0, 11, 8], [h >> 8, h & 255, w >> 8, w & 255], [1, 1, 0x11, 0]);
const webpLossy = (w: number, h: number) => bytes("RIFF", le32(0), "WEBP", "VP8 ", le32(0), [0, 0, 0, 0x9d, 0x01, 0x2a], le16(w), le16(h));
const webpLossless = (w: number, h: number) => {
  const bits = ((w - 1) & 0x3fff) | (((h - 1) & 0x3fff) << 14);
  return bytes("RIFF", le32(0), "WEBP", "VP8L", le32(0), [0x2f], le32(bits));
};
const webpExtended = (w: number, h: number) => bytes("RIFF", le32(0), "WEBP", "VP8X", le32(10), [0, 0, 0, 0], le24(w - 1), le24(h - 1));
const bmp = (w: number, h: number) => bytes("BM", le32(0), le32(0), le32(54), le32(40), le32(w), le32(-h), [1, 0]);
const avif = (w: number, h: number) => bytes(be32(20), "ftypavif", be32(0), "mif1", be32(20), "ispe", be32(0), be32(w), be32(h));

describe("image dimensions from the header", () => {
  it("reads every format the page draws", () => {
    const cases: [string, Uint8Array, number, number][] = [
      ["png", png(16000, 16000), 16000, 16000],
      ["gif", gif(640, 480), 640, 480],
      ["jpeg after a segment and a fill byte", jpeg(9000, 6000), 9000, 6000],
      ["lossy webp", webpLossy(1024, 768), 1024, 768],
      ["lossless webp", webpLossless(16383, 2), 16383, 2],
      ["extended webp", webpExtended(20000, 3000), 20000, 3000],
      ["bmp stored top-down", bmp(300, 200), 300, 200],
      ["avif", avif(12000, 8000), 12000, 8000],
    ];
    for (const [name, b, width, height] of cases) expect(imageSize(b), name).toEqual({ width, height });
  });

  it("gives nothing for what is no image or is cut short", () => {
    const cases: [string, Uint8Array][] = [
      ["empty", bytes()],
      ["svg", bytes("<svg xmlns='http://www.w3.org/2000/svg'/>")],
      ["png cut in its header", png(1, 1).slice(0, 20)],
      ["jpeg without a frame header", bytes([0xff, 0xd8, 0xff, 0xe0], [0, 6], "JFIF", [0xff, 0xd9])],
      ["jpeg with a broken segment", bytes([0xff, 0xd8, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0])],
      ["webp of an unknown kind", bytes("RIFF", le32(0), "WEBP", "ABCD", le32(0), le32(0), le32(0), le32(0))],
    ];
    for (const [name, b] of cases) expect(imageSize(b), name).toBeNull();
  });

  it("draws up to the bound, not past it, and nothing whose size is unknown", () => {
    expect(fitOf({ width: 1000, height: 1000 }).kind).toBe("drawn");
    expect(fitOf({ width: maxImagePixels, height: 1 }).kind).toBe("drawn");
    expect(fitOf({ width: maxImagePixels + 1, height: 1 }).kind).toBe("too_large");
    expect(fitOf({ width: 16000, height: 16000 })).toEqual({ kind: "too_large", size: { width: 16000, height: 16000 } });
    expect(fitOf({ width: 0, height: 10 }).kind).toBe("unreadable");
    expect(fitOf(null).kind).toBe("unreadable");
    expect(sizeText({ width: 16000, height: 16000 })).toBe("16,000 × 16,000 pixels");
  });

  it("reads the head of a base64 data address only", () => {
    const b64 = btoa(String.fromCharCode(...png(16000, 16000)));
    expect(imageSize(dataUrlHead(`data:image/png;base64,${b64}`)!)).toEqual({ width: 16000, height: 16000 });
    expect(dataUrlHead("https://example.com/a.png")).toBeNull();
    expect(dataUrlHead("data:image/png,plain")).toBeNull();
    expect(dataUrlHead("data:image/png;base64,@@@@")).toBeNull();
  });
});
