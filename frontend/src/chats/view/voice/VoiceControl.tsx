// The composer's microphone: records speech, makes a 16 kHz WAV in the page and inserts the
// transcription. Shown only while the account's voice allowance is known and switched on.
import { useCallback, useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { voiceTranscribe } from "../../../bridge/commands";
import { IconCheck, IconClose, IconLoader, IconMic } from "../../../theme/icons";
import { IconButton } from "../../../ui/buttons";
import { errorToast } from "../../../ui/toasts";
import { allowance, autoStopDelayMs, elapsedText, encodeWav, isTooShort, joinBlocks, microphoneErrorText, resampledLength, usedUpText, wavRate, type VoiceUsage } from "../../../machines/model";
import { transcribeReply } from "../../../machines/model";
import { useVoiceUsage, voiceUsageKey } from "../../../machines";
import "./voice.css";

type Capture = {
  stream: MediaStream;
  context: AudioContext;
  node: ScriptProcessorNode;
  blocks: Float32Array[];
  rate: number;
};

async function resample(samples: Float32Array, rate: number): Promise<Float32Array> {
  if (rate === wavRate || samples.length === 0) return samples;
  const length = resampledLength(samples.length, rate);
  const offline = new OfflineAudioContext(1, length, wavRate);
  const buffer = offline.createBuffer(1, samples.length, rate);
  buffer.copyToChannel(samples as Float32Array<ArrayBuffer>, 0);
  const source = offline.createBufferSource();
  source.buffer = buffer;
  source.connect(offline.destination);
  source.start();
  const out = await offline.startRendering();
  return out.getChannelData(0).slice(0, length);
}

function release(c: Capture | null): void {
  if (!c) return;
  c.node.disconnect();
  for (const t of c.stream.getTracks()) t.stop();
  void c.context.close().catch(() => {});
}

export function VoiceControl({ disabled, onText, onActive }: { disabled: boolean; onText: (text: string) => void; onActive?: (active: boolean) => void }) {
  const queryClient = useQueryClient();
  const usage = useVoiceUsage();
  const [state, setState] = useState<{ kind: "idle" } | { kind: "recording"; startedAt: number } | { kind: "sending" }>({ kind: "idle" });
  const [now, setNow] = useState(() => Date.now());
  const capture = useRef<Capture | null>(null);
  const opening = useRef(false);
  // Bumped by a discard and by unmounting: a microphone that opens after either is let go.
  const attempt = useRef(0);
  const stopTimer = useRef(0);

  useEffect(() => onActive?.(state.kind !== "idle"), [state.kind, onActive]);

  const discard = useCallback(() => {
    attempt.current += 1;
    window.clearTimeout(stopTimer.current);
    release(capture.current);
    capture.current = null;
    setState({ kind: "idle" });
  }, []);

  const u: VoiceUsage | null = usage.data?.enabled && usage.data.usage ? usage.data.usage : null;
  const a = u ? allowance(u) : null;

  const finish = useCallback(async () => {
    window.clearTimeout(stopTimer.current);
    const c = capture.current;
    if (!c) return discard();
    capture.current = null;
    setState({ kind: "sending" });
    release(c);
    try {
      const wav = encodeWav(await resample(joinBlocks(c.blocks), c.rate));
      if (isTooShort(wav)) return;
      const reply = transcribeReply(await voiceTranscribe(wav));
      if (reply.usage) queryClient.setQueryData(voiceUsageKey, { enabled: true, usage: reply.usage });
      else void queryClient.invalidateQueries({ queryKey: voiceUsageKey });
      const text = reply.text.trim();
      if (text !== "") onText(text);
      else errorToast("No speech heard");
    } catch (err) {
      errorToast(typeof err === "string" ? err : microphoneErrorText(err));
      void queryClient.invalidateQueries({ queryKey: voiceUsageKey });
    } finally {
      setState({ kind: "idle" });
    }
  }, [discard, onText, queryClient]);

  const finishRef = useRef(finish);
  finishRef.current = finish;

  const start = async () => {
    if (!a || !u || opening.current) return;
    if (!a.canRecord) {
      errorToast(usedUpText(u.resets_at_ms));
      return;
    }
    const startedAt = Date.now();
    setState({ kind: "recording", startedAt });
    setNow(startedAt);
    opening.current = true;
    const mine = ++attempt.current;
    try {
      if (!navigator.mediaDevices?.getUserMedia) throw Object.assign(new Error("No microphone found"), { name: "NotSupportedError" });
      const stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true } });
      const context = new AudioContext();
      if (context.state === "suspended") await context.resume();
      if (attempt.current !== mine) {
        for (const t of stream.getTracks()) t.stop();
        void context.close().catch(() => {});
        return;
      }
      const source = context.createMediaStreamSource(stream);
      const node = context.createScriptProcessor(4096, 1, 1);
      const c: Capture = { stream, context, node, blocks: [], rate: context.sampleRate };
      node.onaudioprocess = (e) => c.blocks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
      source.connect(node);
      node.connect(context.destination);
      capture.current = c;
      stopTimer.current = window.setTimeout(() => void finishRef.current(), autoStopDelayMs(a.maxMs, Date.now() - startedAt));
    } catch (err) {
      if (attempt.current !== mine) return;
      setState({ kind: "idle" });
      errorToast(microphoneErrorText(err));
    } finally {
      opening.current = false;
    }
  };

  // The clock, the Escape that discards, and cancelling when the control goes away.
  useEffect(() => {
    if (state.kind !== "recording") return;
    const tick = window.setInterval(() => setNow(Date.now()), 250);
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      discard();
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.clearInterval(tick);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [state.kind, discard]);
  useEffect(() => () => {
    attempt.current += 1;
    window.clearTimeout(stopTimer.current);
    release(capture.current);
    capture.current = null;
  }, []);

  if (!u || !a) return null;
  if (state.kind === "sending") {
    return (
      <IconButton variant="square" label="Transcribing…" title="Transcribing…" disabled>
        <IconLoader size={15} className="cx-spin" />
      </IconButton>
    );
  }
  if (state.kind === "recording") {
    return (
      <div className="cx-voice-rec" role="group" aria-label="Recording">
        <span className="cx-voice-dot" aria-hidden />
        <span className="cx-voice-time">{elapsedText(now - state.startedAt)}</span>
        <IconButton variant="square" size={24} label="Discard recording" title="Discard · Esc" onClick={discard}>
          <IconClose size={14} />
        </IconButton>
        <IconButton variant="square" size={24} label="Insert text" title="Insert text" onClick={() => void finish()}>
          <IconCheck size={14} />
        </IconButton>
      </div>
    );
  }
  return (
    <IconButton
      variant="square"
      label="Voice input"
      title={`Voice input · ${a.canRecord ? a.label : "none left this month"}`}
      disabled={disabled}
      onClick={() => void start()}
    >
      <IconMic size={15} />
    </IconButton>
  );
}
