// Voice recordings as the transcription service takes them: 16 kHz mono 16-bit PCM WAV.

export const wavRate = 16_000;
const minRecordingMs = 300;

export interface VoiceUsage {
  minutes_limit: number;
  used_ms: number;
  max_recording_ms: number;
  resets_at_ms: number;
}

/** What is left this month, the longest recording allowed now, and the label. */
export function allowance(u: VoiceUsage): { leftMs: number; canRecord: boolean; maxMs: number; label: string } {
  const leftMs = Math.max(0, u.minutes_limit * 60_000 - u.used_ms);
  return { leftMs, canRecord: leftMs > 0, maxMs: Math.min(u.max_recording_ms, leftMs), label: `${Math.ceil(leftMs / 60_000)} min left` };
}

const monthNames = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];

/** The English month name and day of a time, in UTC. */
export function utcMonthDay(ms: number): string {
  const d = new Date(ms);
  return `${monthNames[d.getUTCMonth()]} ${d.getUTCDate()}`;
}

export const usedUpText = (resetsAtMs: number): string => `Voice minutes used up. More on ${utcMonthDay(resetsAtMs)}.`;

/** The longest wait a browser timer keeps: a longer one overflows and fires at once. */
const maxTimerMs = 2 ** 31 - 1;

/** How long until a recording started `elapsedMs` ago reaches the longest one allowed (an
 * allowance of weeks would overflow the timer and stop the recording as it starts). */
export function autoStopDelayMs(maxMs: number, elapsedMs: number): number {
  return Math.min(maxTimerMs, Math.max(0, maxMs - elapsedMs));
}

/** Joins capture blocks into one sample array. */
export function joinBlocks(blocks: Float32Array[]): Float32Array {
  const out = new Float32Array(blocks.reduce((n, b) => n + b.length, 0));
  let at = 0;
  for (const b of blocks) {
    out.set(b, at);
    at += b.length;
  }
  return out;
}

/** The sample count after resampling to 16 kHz. */
export const resampledLength = (samples: number, rate: number) => Math.ceil((samples * wavRate) / rate);

/** A WAV file of the samples (already at 16 kHz), each clamped to -1..1. */
export function encodeWav(samples: Float32Array): Uint8Array {
  const bytes = new Uint8Array(44 + samples.length * 2);
  const v = new DataView(bytes.buffer);
  const ascii = (at: number, s: string) => {
    for (let i = 0; i < s.length; i += 1) v.setUint8(at + i, s.charCodeAt(i));
  };
  ascii(0, "RIFF");
  v.setUint32(4, 36 + samples.length * 2, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, wavRate, true);
  v.setUint32(28, wavRate * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  ascii(36, "data");
  v.setUint32(40, samples.length * 2, true);
  for (let i = 0; i < samples.length; i += 1) {
    const s = Math.max(-1, Math.min(1, Number.isFinite(samples[i]) ? (samples[i] as number) : 0));
    v.setInt16(44 + i * 2, s < 0 ? Math.round(s * 32768) : Math.round(s * 32767), true);
  }
  return bytes;
}

/** Recordings shorter than this are dropped without a request. */
export const isTooShort = (wav: Uint8Array) => (wav.length - 44) / 32 < minRecordingMs;

/** The text of a microphone failure. */
export function microphoneErrorText(err: unknown): string {
  const name = typeof err === "object" && err !== null && "name" in err ? String((err as { name: unknown }).name) : "";
  if (name === "NotAllowedError" || name === "SecurityError" || name === "PermissionDeniedError") {
    return "Microphone access is off for Palvenor. Turn it on in the system's privacy settings.";
  }
  if (name === "NotFoundError" || name === "OverconstrainedError" || name === "NotSupportedError" || name === "DevicesNotFoundError") {
    return "No microphone found";
  }
  if (err instanceof Error && err.message) return err.message;
  return typeof err === "string" ? err : "No microphone found";
}

/** Elapsed recording time as m:ss. */
export function elapsedText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
