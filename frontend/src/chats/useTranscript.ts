// React binding of an open chat's transcript synchroniser and its display blocks.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { deriveBlocks, type BlockDerivation, type TranscriptBlock } from "./model/blocks";
import { openTranscript, peekTranscript } from "./transcript";
import { initialTranscriptView, type SessionTranscriptSync, type TranscriptView } from "./transcriptSync";

function initialView(host: string, session: string): TranscriptView {
  return initialTranscriptView(peekTranscript(host, session));
}

const noSubscribe = () => () => {};

export interface OpenTranscript {
  view: TranscriptView;
  /** The synchroniser (null for the first render): meta setter, refetch and older pages. */
  sync: SessionTranscriptSync | null;
}

/** Keeps the chat's transcript in step while mounted; `visible` marks it viewed. */
export function useSessionTranscript(hostId: string, sessionId: string, visible: boolean): OpenTranscript {
  const [sync, setSync] = useState<SessionTranscriptSync | null>(null);
  const [fallback] = useState(() => initialView(hostId, sessionId));
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  useEffect(() => {
    const s = openTranscript(hostId, sessionId, visibleRef.current);
    setSync(s);
    return () => {
      s.close();
      setSync((cur) => (cur === s ? null : cur));
    };
  }, [hostId, sessionId]);
  useEffect(() => {
    sync?.setVisible(visible);
  }, [sync, visible]);
  const view = useSyncExternalStore(
    sync ? (cb) => sync.subscribe(cb) : noSubscribe,
    () => (sync ? sync.view : fallback),
  );
  return { view, sync: sync && sync.host === hostId && sync.session === sessionId ? sync : null };
}

/** The display blocks of a timeline's entries, derived incrementally across renders. */
export function useTranscriptBlocks(entries: TranscriptView["timeline"]["entries"]): readonly TranscriptBlock[] {
  const prev = useRef<BlockDerivation | undefined>(undefined);
  return useMemo(() => {
    const d = deriveBlocks(entries, prev.current);
    prev.current = d;
    return d.blocks;
  }, [entries]);
}
