import { describe, expect, it } from "vitest";
import { admitImages, attachmentsMaxBytes, base64Bytes } from "./attachments";

// The texts the user reads, as the page shows them.
const onlyImagesText = "Only images can be attached";
const tooLargeText = "Images can be attached up to 32 MB in all";

const MB = 1024 * 1024;
const f = (name: string, type: string, size: number) => ({ name, type, size });

describe("image attachments", () => {
  it.each([
    { name: "raster images", files: [f("a", "image/png", 10), f("b", "image/JPEG", 10), f("c", "image/webp", 10)], held: 0, took: ["a", "b", "c"], notice: null },
    { name: "an SVG is not taken", files: [f("a", "image/svg+xml", 10), f("b", "image/gif", 10)], held: 0, took: ["b"], notice: onlyImagesText },
    { name: "a text file and a file of no type", files: [f("a", "text/plain", 10), f("b", "", 10)], held: 0, took: [], notice: onlyImagesText },
    { name: "exactly the cap", files: [f("a", "image/png", attachmentsMaxBytes)], held: 0, took: ["a"], notice: null },
    { name: "one byte over the cap", files: [f("a", "image/png", attachmentsMaxBytes + 1)], held: 0, took: [], notice: tooLargeText },
    { name: "the draft's own images count", files: [f("a", "image/png", 20 * MB)], held: 20 * MB, took: [], notice: tooLargeText },
    { name: "a later small one still fits", files: [f("a", "image/png", 30 * MB), f("b", "image/png", 30 * MB), f("c", "image/png", MB)], held: 0, took: ["a", "c"], notice: tooLargeText },
    { name: "the size notice wins", files: [f("a", "text/plain", 1), f("b", "image/png", 40 * MB)], held: 0, took: [], notice: tooLargeText },
  ])("$name", ({ files, held, took, notice }) => {
    const r = admitImages(files, held);
    expect([r.admitted.map((x) => x.name), r.notice]).toEqual([took, notice]);
    expect(r.bytes).toBe(r.admitted.reduce((n, x) => n + x.size, 0));
  });

  it.each([
    ["", 0], ["QQ==", 1], ["QUI=", 2], ["QUJD", 3], [btoa("x".repeat(1000)), 1000],
  ])("%j decodes to %i bytes", (b64, n) => expect(base64Bytes(b64)).toBe(n));
});
