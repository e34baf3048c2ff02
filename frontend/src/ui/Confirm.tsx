// The page's one confirmation dialog: a title, a body (text, or lines with their own tooltips),
// an error line, Cancel and the acting button, which takes the focus. While it is busy nothing
// dismisses it and its buttons wait. It leaves the page behind it readable (a prompt can follow
// a move to another view), and is drawn over everything from inside its caller's tree, so that
// using it does not count as outside a popover that holds it.
import { useEffect, useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { TextButton } from "./buttons";
import { useFocusReturn } from "./focusReturn";
import "./confirm.css";

interface ConfirmProps {
  /** Shown while true (default: shown for as long as it is rendered). */
  open?: boolean;
  title: string;
  body?: ReactNode;
  lines?: ReadonlyArray<{ text: string; title?: string }>;
  error?: ReactNode;
  action: string;
  /** The acting button's text while busy ("Deleting…"). */
  busyAction?: string;
  busy?: boolean;
  danger?: boolean;
  onConfirm(): void;
  onCancel(): void;
}

function ConfirmBox(p: ConfirmProps) {
  const act = useRef<HTMLButtonElement | null>(null);
  const box = useRef<HTMLDivElement | null>(null);
  const titleId = useId();
  useFocusReturn(box);
  useEffect(() => act.current?.focus(), []);
  const busy = p.busy === true;
  const cancel = () => {
    if (!busy) p.onCancel();
  };
  return (
    <div
      className="cx-confirm-backdrop"
      onPointerDown={(e) => e.target === e.currentTarget && cancel()}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.stopPropagation();
          e.preventDefault();
          cancel();
        }
      }}
    >
      <div className="cx-confirm" role="alertdialog" aria-modal="true" aria-labelledby={titleId} ref={box} tabIndex={-1}>
        <h2 id={titleId}>{p.title}</h2>
        {p.body !== undefined ? <div className="cx-confirm-body">{p.body}</div> : null}
        {p.lines?.map((l) => (
          <p key={l.text} className="cx-confirm-body" title={l.title}>
            {l.text}
          </p>
        ))}
        {p.error ? (
          <p className="cx-confirm-error" role="alert">
            {p.error}
          </p>
        ) : null}
        <div className="cx-confirm-buttons">
          <TextButton size={28} disabled={busy} onClick={cancel}>
            Cancel
          </TextButton>
          <TextButton ref={act} size={28} variant="primary" data-danger={p.danger ? "" : undefined} disabled={busy} onClick={p.onConfirm}>
            {busy && p.busyAction ? p.busyAction : p.action}
          </TextButton>
        </div>
      </div>
    </div>
  );
}

export function Confirm(p: ConfirmProps) {
  if (p.open === false || typeof document === "undefined") return null;
  return createPortal(<ConfirmBox {...p} />, document.body);
}
