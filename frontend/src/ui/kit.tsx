// The building blocks of the Options tabs and the screens' dialogs: sections, rows, switches,
// segment choices and the stepped dialog.
import { useId, useRef, type ReactNode } from "react";
import * as Dialog from "@radix-ui/react-dialog";
import { IconClose, IconLoader } from "../theme/icons";
import { IconButton } from "./buttons";
import { useFocusBackOnClose } from "./focusReturn";
import { useSlidingMark } from "./slidingMark";
import "./screens.css";

export function Section({ title, subtitle, action, children, id }: {
  title: string;
  subtitle?: ReactNode;
  action?: ReactNode;
  children?: ReactNode;
  id?: string;
}) {
  const headingId = useId();
  return (
    <section className="cx-set-section" aria-labelledby={headingId} id={id}>
      <header className="cx-set-head">
        <h2 id={headingId}>{title}</h2>
        {subtitle ? <span className="cx-set-sub">{subtitle}</span> : null}
        {action ? <span className="cx-set-action">{action}</span> : null}
      </header>
      <div className="cx-set-rows">{children}</div>
    </section>
  );
}

export function Row({ label, hint, children, stack, labelId }: {
  label: ReactNode;
  hint?: ReactNode;
  children?: ReactNode;
  stack?: boolean;
  labelId?: string;
}) {
  return (
    <div className="cx-set-row" data-stack={stack ? "" : undefined}>
      <div className="cx-set-label">
        <div className="cx-set-label-text" id={labelId}>{label}</div>
        {hint ? <div className="cx-set-hint">{hint}</div> : null}
      </div>
      <div className="cx-set-control">{children}</div>
    </div>
  );
}

export function Switch({ checked, onChange, label, disabled, title }: {
  checked: boolean;
  onChange: (on: boolean) => void;
  label: string;
  disabled?: boolean;
  title?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      title={title}
      disabled={disabled}
      className="cx-switch"
      onClick={() => onChange(!checked)}
    >
      <span className="cx-switch-knob" />
    </button>
  );
}

export function Choice<T extends string>({ value, options, onChange, label, disabled }: {
  value: T;
  options: Array<{ value: T; label: string; title?: string }>;
  onChange: (v: T) => void;
  label: string;
  disabled?: boolean;
}) {
  const box = useRef<HTMLDivElement>(null);
  const at = options.findIndex((o) => o.value === value);
  // The chip-coloured highlight slides to the chosen segment.
  const mark = useSlidingMark(() => box.current?.querySelectorAll<HTMLElement>(".cx-choice-seg")[at], `${at}/${options.length}`, 0, 200);
  return (
    <div className="cx-choice" role="radiogroup" aria-label={label} ref={box}>
      {mark && at >= 0 ? <span className="cx-choice-mark" style={mark} aria-hidden /> : null}
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          title={o.title}
          disabled={disabled}
          className="cx-choice-seg"
          onClick={() => {
            if (o.value !== value) onChange(o.value);
          }}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Spinner({ label }: { label?: string }) {
  return <IconLoader className="cx-spin" size={14} aria-label={label} aria-hidden={label ? undefined : true} />;
}

export function ErrorLine({ children }: { children: ReactNode }) {
  return (
    <div className="cx-error-line" role="alert">
      {children}
    </div>
  );
}

interface Step {
  text: ReactNode;
  done?: boolean;
  body?: ReactNode;
}

/**
 * A modal with a title, a description and numbered steps; a done step shows a check. `onClose`
 * runs whenever it closes, so a form inside can drop what was typed and its error.
 */
export function SteppedDialog({ open, onOpenChange, onClose, title, description, steps, footer, dismissible = true, children }: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onClose?: () => void;
  title: string;
  description: ReactNode;
  steps?: Step[];
  footer?: ReactNode;
  dismissible?: boolean;
  children?: ReactNode;
}) {
  const focusBack = useFocusBackOnClose(open);
  const change = (next: boolean) => {
    if (!next && !dismissible) return;
    if (!next) onClose?.();
    onOpenChange(next);
  };
  return (
    <Dialog.Root open={open} onOpenChange={change}>
      <Dialog.Portal>
        <Dialog.Overlay className="cx-scrim" />
        <Dialog.Content className="cx-stepped" aria-describedby={undefined} onCloseAutoFocus={focusBack}>
          <div className="cx-dialog-head">
            <Dialog.Title>{title}</Dialog.Title>
            <Dialog.Close asChild>
              <IconButton label="Close" disabled={!dismissible}>
                <IconClose />
              </IconButton>
            </Dialog.Close>
          </div>
          <Dialog.Description className="cx-stepped-desc">{description}</Dialog.Description>
          {steps ? (
            <ol className="cx-steps">
              {steps.map((s, i) => (
                <li key={i} className="cx-step" data-done={s.done ? "" : undefined}>
                  <span className="cx-step-num" aria-hidden>{s.done ? "✓" : i + 1}</span>
                  <div className="cx-step-body">
                    <div className="cx-step-text">{s.text}</div>
                    {s.body}
                  </div>
                </li>
              ))}
            </ol>
          ) : null}
          {children}
          {footer ? <div className="cx-stepped-foot">{footer}</div> : null}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

