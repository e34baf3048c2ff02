// The chat's connection and agent banner above the composer, with its one action: "Connect"
// for an offline machine (one attempt at a time per machine, shared by every view), "Restart"
// for an agent that stopped.
import { useIsMutating, useMutation } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { restartSession } from "../../../gateway/api/sessions";
import { errorText } from "../../../gateway/model/errors";
import { useNow } from "../../../machines";
import { clockTime } from "../../../machines/model";
import { connectSandbox } from "../../../machines";
import { TextButton } from "../../../ui/buttons";
import { chatBanner, type ChatBannerInputs } from "../model/banner";

const connectKey = (hostId: string) => ["host.connect", hostId];

function ConnectButton({ hostId }: { hostId: string }) {
  const running = useIsMutating({ mutationKey: connectKey(hostId) }) > 0;
  const connect = useMutation({ mutationKey: connectKey(hostId), mutationFn: () => connectSandbox(hostId) });
  const error = connect.error ? errorText(connect.error) : undefined;
  return (
    <TextButton size={26} disabled={running} title={error} onClick={() => !running && connect.mutate()}>
      {running ? "Connecting…" : "Connect"}
    </TextButton>
  );
}

function RestartButton({ hostId, sessionId }: { hostId: string; sessionId: string }) {
  const [state, setState] = useState<{ busy: boolean; error: string | null }>({ busy: false, error: null });
  const restart = () => {
    if (state.busy) return;
    setState({ busy: true, error: null });
    restartSession(hostId, { session_id: sessionId }).then(
      () => setState({ busy: false, error: null }),
      (err: unknown) => setState({ busy: false, error: errorText(err) }),
    );
  };
  return (
    <>
      <TextButton size={26} disabled={state.busy} onClick={restart}>
        {state.busy ? "Restarting…" : "Restart"}
      </TextButton>
      {state.error ? <span className="cx-chat-banner-error">{state.error}</span> : null}
    </>
  );
}

/** How long a kept copy may show while the live chat comes before the banner says so: a chat
 * opened on a connected machine is live within a moment, and a banner for that moment flashes. */
const catchUpGraceMs = 1500;

export function ChatBanner({ hostId, sessionId, ...inputs }: Omit<ChatBannerInputs, "time"> & { hostId: string; sessionId: string }) {
  const now = useNow(60_000);
  const catchingUp = inputs.cachedAtMs !== null && !inputs.offline;
  const [slow, setSlow] = useState<string | null>(null);
  const chat = `${hostId}\u0000${sessionId}`;
  useEffect(() => {
    if (!catchingUp) return undefined;
    const t = setTimeout(() => setSlow(chat), catchUpGraceMs);
    return () => clearTimeout(t);
  }, [catchingUp, chat]);
  const shownCache = catchingUp && slow !== chat ? null : inputs.cachedAtMs;
  const b = chatBanner({ ...inputs, cachedAtMs: shownCache, time: (ms) => clockTime(ms, now) });
  if (!b) return null;
  return (
    <div className="cx-chat-banner cx-chat-banner-row" data-tone={b.kind === "attach" ? "error" : "plain"} role={b.kind === "attach" ? "alert" : "status"}>
      <span title={b.kind === "stopped" ? b.reason : undefined}>{b.text}</span>
      {b.kind === "stale" && b.connect ? <ConnectButton hostId={hostId} /> : null}
      {b.kind === "stopped" ? <RestartButton key={`${hostId}\u0000${sessionId}`} hostId={hostId} sessionId={sessionId} /> : null}
    </div>
  );
}
