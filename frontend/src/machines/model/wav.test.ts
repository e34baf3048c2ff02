import { describe, expect, it } from "vitest";
import { allowance, autoStopDelayMs, elapsedText, encodeWav, isTooShort, microphoneErrorText, resampledLength, usedUpText } from "./wav";

describe("voice recordings", () => {
  it("a 44.1 kHz capture resampled to 16 kHz gives a WAV whose header sizes match its data", () => {
    const n = resampledLength(44_100 * 2, 44_100);
    expect(n).toBe(32_000);
    const samples = new Float32Array(n).map((_, i) => Math.sin(i / 10) * 1.5);
    const wav = encodeWav(samples);
    const v = new DataView(wav.buffer);
    const text = (at: number, len: number) => String.fromCharCode(...wav.slice(at, at + len));
    expect([text(0, 4), text(8, 4), text(12, 4), text(36, 4)]).toEqual(["RIFF", "WAVE", "fmt ", "data"]);
    expect(v.getUint32(4, true)).toBe(36 + 2 * n);
    expect(v.getUint32(40, true)).toBe(2 * n);
    expect(wav.length).toBe(44 + 2 * n);
    expect([v.getUint16(20, true), v.getUint16(22, true), v.getUint32(24, true), v.getUint32(28, true), v.getUint16(32, true), v.getUint16(34, true)]).toEqual([1, 1, 16000, 32000, 2, 16]);
  });

  it.each([
    [1, 32767], [-1, -32768], [2, 32767], [-3, -32768], [0.5, 16384], [-0.5, -16384], [0, 0], [Number.NaN, 0],
  ])("sample %d → %d", (s, out) => {
    const v = new DataView(encodeWav(new Float32Array([s])).buffer);
    expect(v.getInt16(44, true)).toBe(out);
  });

  it.each([
    [4799, true], [4800, false],
  ])("%d samples too short: %s", (n, short) => expect(isTooShort(encodeWav(new Float32Array(n)))).toBe(short));

  it.each([
    { name: "30 s left of a 120 s maximum", u: { minutes_limit: 10, used_ms: 570_000, max_recording_ms: 120_000, resets_at_ms: 0 }, max: 30_000, label: "1 min left", can: true },
    { name: "plenty left", u: { minutes_limit: 60, used_ms: 0, max_recording_ms: 120_000, resets_at_ms: 0 }, max: 120_000, label: "60 min left", can: true },
    { name: "over the limit", u: { minutes_limit: 1, used_ms: 90_000, max_recording_ms: 120_000, resets_at_ms: 0 }, max: 0, label: "0 min left", can: false },
  ])("$name", ({ u, max, label, can }) => {
    const a = allowance(u);
    expect([a.maxMs, a.label, a.canRecord]).toEqual([max, label, can]);
  });

  // The automatic stop waits for what is left of the longest recording; a wait past what a
  // browser timer holds (about 24.8 days) would fire at once and end the recording as it starts.
  it.each([
    { name: "30 s left, 10 s in", max: 30_000, elapsed: 10_000, wait: 20_000 },
    { name: "already past the end", max: 30_000, elapsed: 31_000, wait: 0 },
    { name: "an allowance of years", max: 1e11, elapsed: 0, wait: 2 ** 31 - 1 },
    { name: "just over the timer's range", max: 2 ** 31 + 5, elapsed: 1, wait: 2 ** 31 - 1 },
  ])("auto stop: $name", ({ max, elapsed, wait }) => expect(autoStopDelayMs(max, elapsed)).toBe(wait));

  it("texts", () => {
    expect(usedUpText(Date.UTC(2026, 0, 1, 0, 30))).toBe("Voice minutes used up. More on January 1.");
    expect(elapsedText(65_400)).toBe("1:05");
    expect(microphoneErrorText({ name: "NotAllowedError" })).toBe("Microphone access is off for Palvenor. Turn it on in the system's privacy settings.");
    expect(microphoneErrorText({ name: "OverconstrainedError" })).toBe("No microphone found");
    expect(microphoneErrorText(new Error("device busy"))).toBe("device busy");
  });
});
