// The message box under a chat: a draft per chat, Enter to send (or Ctrl+Enter when Enter
// inserts a line), the stop button while the agent's turn runs, and the approval mode menu.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import TextareaAutosize from "react-textarea-autosize";
import { IconArrowUp, IconCheck, IconLoader, IconStop, IconWarning } from "../../../theme/icons";
import { IconButton } from "../../../ui/buttons";
import { sendTexts } from "../model/rows";
import { draftText, setDraftText } from "./drafts";
import "./composer.css";

export interface ComposerProps {
  draftKey: string;
  running: boolean;
  canSteer: boolean;
  sendOnEnter: boolean;
  disabled: boolean;
  sending: boolean;
  stopping: boolean;
  agentName: string | null;
  approvalMode: "ask" | "auto";
  onSetApprovalMode?: (mode: "ask" | "auto") => void;
  accessDetail: string | null;
  autoFocus: boolean;
  onSend: (content: unknown[]) => Promise<boolean>;
  onInterrupt: () => void;
}

function ApprovalModeMenu({ mode, onSet, detail }: { mode: "ask" | "auto"; onSet?: (m: "ask" | "auto") => void; detail: string | null }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: PointerEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    const esc = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        setOpen(false);
      }
    };
    document.addEventListener("pointerdown", away, true);
    document.addEventListener("keydown", esc, true);
    return () => {
      document.removeEventListener("pointerdown", away, true);
      document.removeEventListener("keydown", esc, true);
    };
  }, [open]);
  const item = (m: "ask" | "auto", label: string, hint: string) => (
    <button
      type="button"
      role="menuitemradio"
      aria-checked={mode === m}
      className="cx-menu-item"
      disabled={!onSet}
      onClick={() => {
        setOpen(false);
        if (m !== mode) onSet?.(m);
      }}
    >
      <span className="cx-menu-check">{mode === m ? <IconCheck size={14} /> : m === "auto" ? <IconWarning size={14} /> : null}</span>
      <span className="cx-menu-text">
        <span>{label}</span>
        <span className="cx-menu-hint">{hint}</span>
      </span>
    </button>
  );
  return (
    <div className="cx-composer-mode-wrap" ref={root}>
      <button type="button" className="cx-composer-mode" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        {mode === "auto" ? "Full access" : "Ask for approval"}
      </button>
      {open ? (
        <div className="cx-menu cx-composer-menu" role="menu" aria-label="Approval mode">
          <div className="cx-menu-label">How should agent actions be approved?</div>
          {item("ask", "Ask for approval", "Ask before actions your agent doesn’t already allow")}
          {item("auto", "Full access", "Approve every action without asking")}
          {detail ? <div className="cx-menu-hint cx-menu-detail">{detail}</div> : null}
        </div>
      ) : null}
    </div>
  );
}

export function Composer(p: ComposerProps) {
  const [text, setText] = useState(() => draftText(p.draftKey));
  const box = useRef<HTMLTextAreaElement | null>(null);
  const texts = sendTexts({ running: p.running, canSteer: p.canSteer, agentName: p.agentName });
  const canSend = !p.disabled && !p.sending && text.trim() !== "";

  useEffect(() => {
    if (p.autoFocus) box.current?.focus();
  }, [p.autoFocus]);

  const change = (t: string) => {
    setText(t);
    setDraftText(p.draftKey, t);
  };

  const send = () => {
    if (!canSend) return;
    const sent = text.trim();
    change("");
    void p.onSend([{ type: "text", text: sent }]).then((ok) => {
      // A refused message goes back into the draft, before what was typed meanwhile.
      if (!ok) {
        const now = draftText(p.draftKey);
        change(now.trim() === "" ? sent : `${sent}\n${now}`);
      }
    });
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (e.key !== "Enter" || e.shiftKey) return;
    const mod = e.ctrlKey || e.metaKey;
    if (p.sendOnEnter === mod) return;
    e.preventDefault();
    send();
  };

  return (
    <div className="cx-composer" data-disabled={p.disabled ? "" : undefined}>
      <TextareaAutosize
        ref={box}
        className="cx-composer-input"
        aria-label="Message"
        placeholder={texts.placeholder}
        value={text}
        minRows={1}
        maxRows={7}
        disabled={p.disabled}
        onChange={(e) => change(e.target.value)}
        onKeyDown={onKey}
      />
      <div className="cx-composer-row">
        <ApprovalModeMenu mode={p.approvalMode} detail={p.accessDetail} {...(p.onSetApprovalMode ? { onSet: p.onSetApprovalMode } : {})} />
        <div className="cx-composer-right">
          {p.running ? <IconLoader size={14} className="cx-spin" aria-label="Running" /> : null}
          {p.running && !canSend ? (
            <button type="button" className="cx-composer-stop" disabled={p.stopping} onClick={p.onInterrupt}>
              <IconStop size={12} />
              {p.stopping ? "Stopping…" : "Stop"}
            </button>
          ) : (
            <>
              {p.running ? (
                <button type="button" className="cx-composer-stop" disabled={p.stopping} onClick={p.onInterrupt}>
                  <IconStop size={12} />
                  {p.stopping ? "Stopping…" : "Stop"}
                </button>
              ) : null}
              <IconButton label={texts.hint} title={texts.hint} variant="square" size={28} tone="inverse" disabled={!canSend} onClick={send}>
                <IconArrowUp size={16} />
              </IconButton>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
