// The native side's voice answers: the allowance (`voice_usage`) and a transcription
// (`voice_transcribe`), read at the edge.
import { z } from "zod";
import type { VoiceUsage } from "./wav";

const usageSchema = z.object({
  minutes_limit: z.number().finite(),
  used_ms: z.number().finite(),
  max_recording_ms: z.number().finite(),
  resets_at_ms: z.number().finite(),
});

export const usageReplySchema = z.object({ enabled: z.boolean(), usage: usageSchema.nullable().optional() });

/** A transcription's text ("" when it carries none) and its allowance, null when that is not
 * readable: an odd allowance never costs the user the words they just spoke. */
export function transcribeReply(v: unknown): { text: string; usage: VoiceUsage | null } {
  const o = typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {};
  const usage = usageSchema.safeParse(o.usage);
  return { text: typeof o.text === "string" ? o.text : "", usage: usage.success ? usage.data : null };
}
