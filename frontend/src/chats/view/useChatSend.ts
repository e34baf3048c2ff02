// What the chat view sends on its own behalf until the shared chat actions take over: a new
// prompt or a steer into the running turn, stopping the turn, and answers to approvals. The
// message shows at once as a pending block; failures become the prompt error.
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState } from "react";
import { request } from "../../gateway/client";
import { errorText } from "../../gateway/model/errors";
import { promptAccepted } from "../../gateway/sessions";
import { statusSeqOf } from "../../stores/conversationStatus";
import { errorToast } from "../../ui/toasts";
import type { ApprovalResponse } from "./model/approval";
import type { PendingMessage } from "./model/rows";

/** A settled pending message stays this long unless the real one arrives first. */
const settledShowMs = 3000;
/** "Stopping…" shows this long at most. */
const stoppingMs = 5000;

let pendingCounter = 0;

export interface ChatSend {
  send(content: unknown[]): Promise<boolean>;
  sending: boolean;
  pending: PendingMessage | null;
  promptError: string | null;
  stop(): void;
  stopping: boolean;
  respond(approvalId: string, decision: ApprovalResponse): void;
  approvalState: Record<string, { busy: boolean; error: string | null }>;
}

const textOf = (content: unknown[]): string =>
  content
    .map((p) => (typeof p === "object" && p !== null && (p as { type?: unknown }).type === "text" ? String((p as { text?: unknown }).text ?? "") : null))
    .filter((t): t is string => t !== null)
    .join("\n")
    .trim();

const referenceKinds = new Set(["file_reference", "issue_reference", "slack_reference", "chat_reference"]);

export function useChatSend(o: { hostId: string; sessionId: string; running: boolean; canSteer: boolean; lastUserKey: string | null }): ChatSend {
  const client = useQueryClient();
  const [pending, setPending] = useState<{ msg: PendingMessage; settled: boolean; afterUser: string | null } | null>(null);
  const [sending, setSending] = useState(false);
  const [promptError, setPromptError] = useState<string | null>(null);
  const [stopping, setStopping] = useState(false);
  const [approvalState, setApprovalState] = useState<Record<string, { busy: boolean; error: string | null }>>({});
  const inFlight = useRef<Promise<boolean> | null>(null);
  const live = useRef(o);
  live.current = o;

  useEffect(() => {
    if (!pending?.settled) return;
    const t = setTimeout(() => setPending((p) => (p === pending ? null : p)), settledShowMs);
    return () => clearTimeout(t);
  }, [pending]);

  const send = useCallback(
    async (content: unknown[]): Promise<boolean> => {
      if (inFlight.current) return false;
      const { hostId, sessionId, running, canSteer, lastUserKey } = live.current;
      setPromptError(null);
      const steer = running && canSteer;
      const text = textOf(content);
      if (steer && text === "") return false;
      pendingCounter += 1;
      const entry = { msg: { key: `pending-send-${pendingCounter}`, content, sentAtMs: Date.now() }, settled: false, afterUser: lastUserKey };
      setPending(entry);
      setSending(true);
      const run = (async () => {
        try {
          if (steer) {
            const refs = content.filter((p) => typeof p === "object" && p !== null && referenceKinds.has(String((p as { type?: unknown }).type)));
            await request(hostId, "session.steer", { session_id: sessionId, text, file_references: refs });
          } else {
            await request(hostId, "session.prompt", { session_id: sessionId, content });
          }
          await promptAccepted(client, hostId, sessionId, statusSeqOf(hostId, sessionId)).catch(() => {});
          setPending((p) => (p === entry ? { ...entry, settled: true } : p));
          return true;
        } catch (err) {
          setPending((p) => (p === entry ? null : p));
          setPromptError(errorText(err));
          return false;
        } finally {
          inFlight.current = null;
          setSending(false);
        }
      })();
      inFlight.current = run;
      return run;
    },
    [client],
  );

  const stop = useCallback(() => {
    const { hostId, sessionId } = live.current;
    setStopping(true);
    void (async () => {
      const before = inFlight.current;
      if (before && !(await before)) {
        setStopping(false);
        return;
      }
      try {
        await request(hostId, "session.interrupt", { session_id: sessionId });
        setTimeout(() => setStopping(false), stoppingMs);
      } catch (err) {
        setStopping(false);
        errorToast(`Couldn’t stop: ${errorText(err)}`);
      }
    })();
  }, []);

  const respond = useCallback((approvalId: string, decision: ApprovalResponse) => {
    const { hostId } = live.current;
    setApprovalState((s) => ({ ...s, [approvalId]: { busy: true, error: null } }));
    request(hostId, "approval.respond", { approval_id: approvalId, decision }).then(
      () =>
        setApprovalState((s) => {
          const next = { ...s };
          delete next[approvalId];
          return next;
        }),
      (err: unknown) => setApprovalState((s) => ({ ...s, [approvalId]: { busy: false, error: errorText(err) } })),
    );
  }, []);

  // The real message replaces the pending one as soon as it shows up.
  const shown = pending && !(pending.settled && o.lastUserKey !== pending.afterUser) ? pending.msg : null;
  return { send, sending, pending: shown, promptError, stop, stopping: stopping && o.running, respond, approvalState };
}
