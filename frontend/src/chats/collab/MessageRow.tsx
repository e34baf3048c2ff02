// A message between this chat and another, as a transcript row: who sent it to whom (the other
// chat opens from its label), the text as Markdown in a bubble, "Reply" on incoming messages,
// and under outgoing ones the delivery line with what can be done about a message that did not
// arrive. The texts come from agents and peers: Markdown renders them as text, labels are text.
import { useRef, useState } from "react";
import { navigate } from "../../navigation/store";
import { IconClock, IconPause, IconReply, IconWarning } from "../../theme/icons";
import {
  agentName, deliveryActions, isRecentMessage, peerLabel, peerSession, receiptView, replyLabel, replyTarget, shownReceipt,
  type CheckedReceipt, type DeliveryAction, type PeerLabel,
} from "../model/agentMessages";
import type { AgentMessageEntry, Receipt } from "../model/timeline";
import { useAgentLists, useListedChat } from "../useCollabLookup";
import { Markdown } from "../view/markdown/Markdown";
import "./collab.css";

/** What a chat lets the user do to its messages; the view hands them to the rows. */
export interface MessageRowActions {
  /** Addresses the composer's next message to the sender, as a reply to this message. */
  reply(e: AgentMessageEntry): void;
  retry(e: AgentMessageEntry, receipt: Receipt | undefined): Promise<unknown>;
  sendCopy(e: AgentMessageEntry): Promise<unknown>;
  /** The receipt found, or null when the check failed. */
  check(e: AgentMessageEntry): Promise<Receipt | null>;
}

type Opens = { hostId: string; sessionId: string } | null;

function PeerName({ label, opens }: { label: PeerLabel; opens: Opens }) {
  if (!opens) return <span className="cx-msg-peer" title={label.tooltip}>{label.text}</span>;
  return (
    <button
      type="button"
      className="cx-msg-peer"
      title={label.tooltip}
      aria-label={`Open ${label.tooltip}`}
      onClick={() => navigate({ kind: "chat", ...opens })}
    >
      {label.text}
    </button>
  );
}

const Arrow = () => (
  <span className="cx-msg-arrow" role="img" aria-label="to">
    →
  </span>
);

const buttonText: Record<DeliveryAction, string> = {
  retry: "Retry",
  check: "Check delivery",
  open: "Open chat",
  again: "Send again…",
};

function DeliveryLine({ entry: e, actions, recipient }: { entry: AgentMessageEntry; actions: MessageRowActions | null; recipient: Opens }) {
  const [checked, setChecked] = useState<CheckedReceipt | null>(null);
  const [busy, setBusy] = useState(false);
  const [asking, setAsking] = useState(false);
  // One action at a time, also between two clicks of one render.
  const running = useRef(false);
  const receipt = shownReceipt(e.delivery, checked);
  const view = receiptView(receipt);
  if (!view) return null;
  const buttons = deliveryActions({
    direction: e.direction, receipt: view, human: e.human === true, hasMessageId: e.messageId !== undefined,
    recipientKnown: recipient !== null, canAct: actions !== null, canResend: typeof e.to.handle === "string" && e.to.handle.trim() !== "",
  });
  const run = (work: () => Promise<unknown>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    void work().finally(() => {
      running.current = false;
      setBusy(false);
    });
  };
  const act = (a: DeliveryAction) => {
    if (!actions) return;
    switch (a) {
      case "retry":
        run(() => actions.retry(e, receipt));
        return;
      case "check": {
        // A receipt the message gets meanwhile is newer than the answer: the answer is kept only
        // until the message's own receipt changes from what it was when the check began.
        const base = e.delivery;
        run(async () => {
          const r = await actions.check(e);
          if (r) setChecked({ base, receipt: r });
        });
        return;
      }
      case "open":
        if (recipient) navigate({ kind: "chat", ...recipient });
        return;
      case "again":
        setAsking(true);
        return;
    }
  };
  const Icon = view.kind === "paused" ? IconPause : view.kind === "pending" ? IconClock : IconWarning;
  return (
    <>
      <div className="cx-msg-delivery" data-kind={view.kind} data-delivery="">
        <Icon size={12} />
        <span>{view.label}</span>
        {view.reason ? <span className="cx-msg-reason" title={view.reason}>{`· ${view.reason}`}</span> : null}
        {buttons.map((a) => (
          <button key={a} type="button" className="cx-row-toggle" disabled={busy} onClick={() => act(a)}>
            {buttonText[a]}
          </button>
        ))}
      </div>
      {asking && actions && buttons.includes("again") ? (
        <div className="cx-msg-again" role="group" aria-label="Send a new copy">
          <span className="cx-msg-again-title">Send a new copy</span>
          <span className="cx-msg-again-note">It may already have arrived; a copy could reach it twice.</span>
          <span className="cx-msg-again-buttons">
            <button
              type="button"
              className="cx-row-toggle"
              disabled={busy}
              onClick={() => run(() => actions.sendCopy(e).finally(() => setAsking(false)))}
            >
              Send copy
            </button>
            <button type="button" className="cx-row-toggle" disabled={busy} onClick={() => setAsking(false)}>
              Cancel
            </button>
          </span>
        </div>
      ) : null}
    </>
  );
}

export function MessageRow({ entry: e, actions }: { entry: AgentMessageEntry; actions: MessageRowActions | null }) {
  const lists = useAgentLists();
  // Decided as the row appears: a message that came in just now slides in and pulses once.
  const [recent] = useState(() => isRecentMessage(e.atMs, Date.now()));
  const out = e.direction === "out";
  const peer = out ? e.to : e.from;
  const opens = useListedChat(peerSession(peer));
  const peerName = <PeerName label={peerLabel(peer, out ? e.from : e.to, lists)} opens={opens} />;
  const reply = actions && replyTarget(e) ? actions : null;
  return (
    <div className={recent ? "cx-msg cx-message-in" : "cx-msg"} data-direction={e.direction} data-agent-message="">
      <div className="cx-msg-head">
        {out ? (
          <>
            <span className="cx-msg-from">{e.human ? "You" : agentName(lists, e.from.agent_id)}</span>
            <Arrow />
            {peerName}
          </>
        ) : (
          <>
            {e.human ? <span className="cx-msg-dim">You in</span> : null}
            {peerName}
            <Arrow />
            <span className="cx-msg-from">{agentName(lists, e.to.agent_id)}</span>
            {reply ? (
              <button type="button" className="cx-row-toggle cx-msg-reply" aria-label={replyLabel(e)} onClick={() => reply.reply(e)}>
                <IconReply size={12} />
                Reply
              </button>
            ) : null}
          </>
        )}
      </div>
      <div className={recent ? "cx-msg-bubble cx-chip-pulse" : "cx-msg-bubble"}>
        <Markdown text={e.text} />
      </div>
      <DeliveryLine entry={e} actions={actions} recipient={out ? opens : null} />
    </div>
  );
}
