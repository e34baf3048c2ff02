// The composer's voice input in Chromium: a stand-in microphone (an oscillator at 44.1 kHz)
// records into a 16 kHz WAV that goes to the native side whole, the text it answers lands in
// the draft, and the allowance, discarding, refusals and the automatic stop behave.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { calls, openChat } from "./fakeChats";
import { browserSuite } from "./harness";

const { withPage } = browserSuite();

type Mic = { mode: "ok" | "denied" | "held"; release: (() => void) | null; tracks: MediaStreamTrack[]; asked: unknown[] };
type Fake = { handle(cmd: string, f: (a: Record<string, unknown>) => unknown): void };

const minute = 60_000;
const resetsAt = Date.UTC(2027, 0, 1, 0, 0, 0);
const usage = (o: Partial<Record<"minutes_limit" | "used_ms" | "max_recording_ms", number>> = {}) => ({
  minutes_limit: 3, used_ms: 65_000, max_recording_ms: 120_000, resets_at_ms: resetsAt, ...o,
});

type Voice = { usage: ReturnType<typeof usage>; text?: string; reply?: ReturnType<typeof usage> };

/** Before the page loads: the allowance and transcription the native side answers, and a
 * microphone the test steers (it answers at once, refuses, or waits until released). */
const voicePage = (voice: Voice) => async (page: Page) => {
  await openChat("s1")(page);
  await page.addInitScript((voice: Voice) => {
    const f = (window as unknown as { __fakeBridge: Fake }).__fakeBridge;
    f.handle("voice_usage", () => ({ enabled: true, usage: voice.usage }));
    f.handle("voice_transcribe", () => ({ text: voice.text ?? "", usage: voice.reply ?? voice.usage }));
    const mic: Mic = { mode: "ok", release: null, tracks: [], asked: [] };
    (window as unknown as { __mic: Mic }).__mic = mic;
    navigator.mediaDevices.getUserMedia = async (constraints) => {
      mic.asked.push(constraints);
      if (mic.mode === "denied") throw new DOMException("Permission denied", "NotAllowedError");
      const ctx = new AudioContext({ sampleRate: 44_100 });
      const osc = ctx.createOscillator();
      const out = ctx.createMediaStreamDestination();
      osc.connect(out);
      osc.start();
      mic.tracks.push(...out.stream.getTracks());
      if (mic.mode === "held") await new Promise<void>((go) => (mic.release = go));
      return out.stream;
    };
  }, voice);
};

const mic = (page: Page) => page.evaluate(() => {
  const m = (window as unknown as { __mic: Mic }).__mic;
  return { asked: m.asked.length, live: m.tracks.filter((t) => t.readyState === "live").length };
});
const setMic = (page: Page, mode: Mic["mode"]) => page.evaluate((mode) => ((window as unknown as { __mic: Mic }).__mic.mode = mode), mode);

const bridge = {
  machines: { account: { state: "signed_in", user: { email: "ann@example.com", name: "Ann" }, site_origin: "https://site.invalid" } },
  chats: { chats: [{ id: "s1", title: "Voice chat" }] },
};

const voiceButton = async (page: Page) => {
  await page.getByText("No messages yet — describe what you want to build or fix.").waitFor();
  const button = page.getByRole("button", { name: "Voice input" });
  await button.waitFor();
  return button;
};

describe("voice input", () => {
  it("records, sends a 16 kHz WAV and appends the text after a blank; the reply's usage replaces the allowance", async () => {
    await withPage({ bridge }, async (page, problems) => {
      const button = await voiceButton(page);
      expect(await button.getAttribute("title")).toBe("Voice input · 2 min left");
      const box = page.getByRole("textbox", { name: "Message" });
      await box.fill("Please");
      await button.click();
      const rec = page.getByRole("group", { name: "Recording" });
      await rec.waitFor();
      expect(await rec.getByRole("button", { name: "Discard recording" }).getAttribute("title")).toBe("Discard · Esc");
      await expect.poll(() => rec.innerText()).toMatch(/^0:(0[1-9]|[1-5]\d)$/);
      await rec.getByRole("button", { name: "Insert text" }).click();
      await expect.poll(() => box.inputValue()).toBe("Please fix the login loop");
      const sent = (await calls(page, "voice_transcribe")) as Array<{ __bytes: number }>;
      expect(sent).toHaveLength(1);
      // 16-bit samples at 16 kHz after the header: whole samples, more than the 300 ms floor.
      const bytes = sent[0]!.__bytes;
      expect((bytes - 44) % 2).toBe(0);
      expect(bytes - 44).toBeGreaterThanOrEqual(300 * 32);
      // One channel with the voice clean-ups on, released once sent.
      expect((await page.evaluate(() => (window as unknown as { __mic: Mic }).__mic.asked[0]))).toEqual({
        audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
      });
      expect((await mic(page)).live).toBe(0);
      await expect.poll(() => button.getAttribute("title")).toBe("Voice input · 1 min left");
      expect(problems).toEqual([]);
    }, voicePage({ usage: usage(), text: "fix the login loop", reply: usage({ used_ms: 125_000 }) }));
  });

  it("discards by its button and by Escape, sends nothing for a tap before the microphone opens, says when nothing was heard", async () => {
    await withPage({ bridge }, async (page) => {
      const button = await voiceButton(page);
      const rec = page.getByRole("group", { name: "Recording" });
      const box = page.getByRole("textbox", { name: "Message" });
      await box.fill("kept");
      await button.click();
      await rec.getByRole("button", { name: "Discard recording" }).click();
      await button.waitFor();
      await button.click();
      await rec.waitFor();
      await page.keyboard.press("Escape");
      await button.waitFor();
      // A tap on "Insert text" before the microphone is open sends nothing.
      await setMic(page, "held");
      await button.click();
      await rec.getByRole("button", { name: "Insert text" }).click();
      await button.waitFor();
      await page.evaluate(() => (window as unknown as { __mic: Mic }).__mic.release?.());
      await expect.poll(async () => (await mic(page)).live).toBe(0);
      expect(await calls(page, "voice_transcribe")).toEqual([]);
      await setMic(page, "ok");
      // A real recording with an empty answer.
      await button.click();
      await expect.poll(() => rec.innerText()).toMatch(/^0:(0[1-9]|[1-5]\d)$/);
      await rec.getByRole("button", { name: "Insert text" }).click();
      await page.getByText("No speech heard").waitFor();
      expect(await calls(page, "voice_transcribe")).toHaveLength(1);
      expect(await box.inputValue()).toBe("kept");
    }, voicePage({ usage: usage(), text: "" }));
  });

  it("lets go of a microphone that opens after the recording was discarded", async () => {
    await withPage({ bridge }, async (page) => {
      const button = await voiceButton(page);
      await setMic(page, "held");
      await button.click();
      const rec = page.getByRole("group", { name: "Recording" });
      await rec.getByRole("button", { name: "Discard recording" }).click();
      await button.waitFor();
      await page.evaluate(() => (window as unknown as { __mic: Mic }).__mic.release?.());
      await expect.poll(async () => (await mic(page)).asked).toBe(1);
      // The stream that arrived late is stopped, and no recording starts from it.
      await expect.poll(async () => (await mic(page)).live).toBe(0);
      await page.waitForTimeout(300);
      expect(await rec.count()).toBe(0);
      expect((await mic(page)).live).toBe(0);
    }, voicePage({ usage: usage() }));
  });

  it("stops by itself at the allowance left, and explains a refused microphone and a used-up month", async () => {
    const cases = [
      { name: "a refused microphone", u: usage(), mic: "denied" as const, toast: "Microphone access is off for Palvenor. Turn it on in the system's privacy settings.", title: "Voice input · 2 min left" },
      { name: "a used-up month", u: usage({ used_ms: 3 * minute }), mic: "ok" as const, toast: "Voice minutes used up. More on January 1.", title: "Voice input · none left this month" },
    ];
    for (const c of cases) {
      await withPage({ bridge }, async (page) => {
        const button = await voiceButton(page);
        await setMic(page, c.mic);
        expect(await button.getAttribute("title"), c.name).toBe(c.title);
        await button.click();
        await page.getByText(c.toast).waitFor();
        await button.waitFor();
        expect(await calls(page, "voice_transcribe"), c.name).toEqual([]);
      }, voicePage({ usage: c.u }));
    }
    // 1.2 s left of the month with a two-minute maximum: the recording ends and goes by itself.
    await withPage({ bridge }, async (page) => {
      const button = await voiceButton(page);
      await button.click();
      const box = page.getByRole("textbox", { name: "Message" });
      await expect.poll(() => box.inputValue()).toBe("done");
      const sent = (await calls(page, "voice_transcribe")) as Array<{ __bytes: number }>;
      expect(sent).toHaveLength(1);
      // At most the 1.2 s allowed (plus one capture block of 4096 samples at 44.1 kHz).
      expect(sent[0]!.__bytes - 44).toBeLessThanOrEqual(2 * Math.ceil(16_000 * (1.2 + 4096 / 44_100)));
    }, voicePage({ usage: usage({ used_ms: 3 * minute - 1200 }), text: "done" }));
  });
});
