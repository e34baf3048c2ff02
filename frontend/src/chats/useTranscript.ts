// React binding of an open chat's transcript synchroniser, its display blocks and its facts.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { deriveBlocks, type BlockDerivation } from "./model/blocks";
import { deriveFacts, type FactsDerivation, type TranscriptFacts } from "./model/facts";
import { openTranscript, peekTranscript } from "./transcript";
import { initialTranscriptView, type SessionTranscriptSync, type TranscriptView } from "./transcriptSync";

function initialView(host: string, session: string): TranscriptView {
  return initialTranscriptView(peekTranscript(host, session));
}

const noSubscribe = () => () => {};

interface OpenTranscript {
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

type Entries = TranscriptView["timeline"]["entries"];

/** A derivation of the entries that takes its previous result back to redo only what changed. */
function useIncremental<D, R>(entries: Entries, derive: (entries: Entries, prev?: D) => D, pick: (d: D) => R): R {
  const prev = useRef<D | undefined>(undefined);
  return useMemo(() => {
    const d = derive(entries, prev.current);
    prev.current = d;
    return pick(d);
    // The derivation and the pick are fixed per hook.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [entries]);
}

/** The display blocks with their chunked list, for what is derived from them in turn. */
export const useBlockDerivation = (entries: Entries): BlockDerivation =>
  useIncremental<BlockDerivation, BlockDerivation>(entries, deriveBlocks, (d) => d);

/** The transcript's tasks and counters, worked out again only when an entry that matters changed. */
export const useTranscriptFacts = (entries: Entries): TranscriptFacts =>
  useIncremental<FactsDerivation, TranscriptFacts>(entries, deriveFacts, (d) => d.facts);
