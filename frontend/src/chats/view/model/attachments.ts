// Which files the composer takes as image attachments: raster images only (an SVG can carry
// scripts and is not an image an agent reads), and no more than the message can carry: the
// attachments of one draft together stay under a cap, so the message, base64-encoded and echoed
// back in the transcript, fits a gateway line (64 MiB).
import { isRasterImage } from "./urls";

export const attachmentsMaxBytes = 32 * 1024 * 1024;
const onlyImagesText = "Only images can be attached";
const tooLargeText = "Images can be attached up to 32 MB in all";

/** The bytes an attachment's base64 text decodes to. */
export const base64Bytes = (base64: string): number => Math.floor((base64.length * 3) / 4) - (base64.endsWith("==") ? 2 : base64.endsWith("=") ? 1 : 0);

/** The files taken, in order, given the bytes the draft already holds (or is reading), and the
 * notice for those left out (the size one when any was too large). */
export function admitImages<T extends { type: string; size: number }>(files: readonly T[], heldBytes: number): { admitted: T[]; bytes: number; notice: string | null } {
  const admitted: T[] = [];
  let bytes = 0;
  let notImage = false;
  let tooLarge = false;
  for (const f of files) {
    if (!isRasterImage(f.type)) notImage = true;
    else if (heldBytes + bytes + f.size > attachmentsMaxBytes) tooLarge = true;
    else {
      admitted.push(f);
      bytes += f.size;
    }
  }
  return { admitted, bytes, notice: tooLarge ? tooLargeText : notImage ? onlyImagesText : null };
}
