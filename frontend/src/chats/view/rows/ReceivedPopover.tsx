// A reference the agent received (an issue, a Slack thread, another chat), as a chip in the
// transcript that opens a panel of what was received: a head line with an optional action, the title, an excerpt and a foot line whose
// "fetched …" age reads against the moment the panel opened.
import { useId, useState, type ReactNode } from "react";
import { Popover } from "../../../ui/menu";
import "../../issues/issues.css";

/** A reference's `fetched_at_ms`, when it is a finite number. */
export function fetchedAt(part: Record<string, unknown>): number | null {
  const v = part.fetched_at_ms;
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

export function ReceivedPopover(p: {
  /** The chip's accessible label. */
  label: string;
  chip: ReactNode;
  /** A class beside the chip's own. */
  chipClassName?: string;
  /** The panel's accessible label ("What the agent received" unless given). */
  panelLabel?: string;
  /** Drawn before the head. */
  headIcon?: ReactNode;
  head: ReactNode;
  /** Where the panel sits under the chip (centred 4 px below unless given). */
  align?: "start" | "center";
  sideOffset?: number;
  /** A button beside the head; `close` closes the panel. */
  action?: (close: () => void) => ReactNode;
  title: string;
  excerpt: string;
  excerptClassName?: string;
  foot: (openedAt: number) => string;
}) {
  const [open, setOpenState] = useState(false);
  const [openedAt, setOpenedAt] = useState(0);
  const setOpen = (o: boolean) => {
    if (o) setOpenedAt(Date.now());
    setOpenState(o);
  };
  const toggle = `received-${useId()}`;
  return (
    <Popover
      id={toggle}
      open={open}
      onOpenChange={setOpen}
      label={p.panelLabel ?? "What the agent received"}
      align={p.align}
      sideOffset={p.sideOffset}
      className="cx-pop-received"
      anchor={
        <button
          type="button"
          className={p.chipClassName ? `cx-ref-chip ${p.chipClassName}` : "cx-ref-chip"}
          data-cx-popover-toggle={toggle}
          aria-label={p.label}
          onClick={() => setOpen(!open)}
        >
          {p.chip}
        </button>
      }
    >
      <div className="cx-issue-panel">
        <div className="cx-issue-head">
          {p.headIcon}
          <span className="cx-issue-key">{p.head}</span>
          {p.action?.(() => setOpen(false))}
        </div>
        <h4 className="cx-issue-title">{p.title}</h4>
        <p className={p.excerptClassName ? `cx-issue-excerpt ${p.excerptClassName}` : "cx-issue-excerpt"}>{p.excerpt}</p>
        <p className="cx-issue-foot">{p.foot(openedAt)}</p>
      </div>
    </Popover>
  );
}
