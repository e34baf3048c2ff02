// A small confirmation dialog: a title, lines of text, an error, Cancel and the acting button.
// While it is busy nothing dismisses it.
import { useEffect, useRef } from "react";
import { TextButton } from "../../../ui/buttons";
import "./confirm.css";

export function Confirm(p: {
  title: string;
  lines: Array<{ text: string; title?: string }>;
  error?: string | null;
  action: string;
  busy?: string | null;
  danger?: boolean;
  onConfirm(): void;
  onCancel(): void;
}) {
  const act = useRef<HTMLButtonElement | null>(null);
  useEffect(() => act.current?.focus(), []);
  const busy = Boolean(p.busy);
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
          cancel();
        }
      }}
    >
      <div className="cx-confirm" role="alertdialog" aria-modal="true" aria-label={p.title}>
        <h2>{p.title}</h2>
        {p.lines.map((l) => (
          <p key={l.text} title={l.title}>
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
            {p.busy || p.action}
          </TextButton>
        </div>
      </div>
    </div>
  );
}
