// Action menus and popovers. On wide screens a menu floats under its trigger; on narrow
// screens menus (and popovers that allow it) open as bottom sheets over a scrim, ending with
// a "Cancel" row, a sub-menu's sheet starting with "Back". Sheets leave the page's focus
// handling alone (not modal).
import { Fragment, useCallback, useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import * as DM from "@radix-ui/react-dropdown-menu";
import * as PO from "@radix-ui/react-popover";
import { Tip } from "./tooltip";
import { useMenuKeys } from "./useMenuKeys";
import "./menu.css";

import { useNarrow } from "./narrow";

export { useNarrow };

export interface MenuAction {
  label: string;
  onSelect?: () => void;
  icon?: ReactNode;
  hint?: string;
  separatorBefore?: boolean;
  danger?: boolean;
  disabled?: boolean;
  /** A sub-menu instead of an action. */
  items?: MenuAction[];
}

function ItemBody({ a, sub }: { a: MenuAction; sub?: boolean }) {
  return (
    <>
      {a.icon ? <span className="cx-am-icon" aria-hidden>{a.icon}</span> : null}
      <span className="cx-am-label">{a.label}</span>
      {a.hint ? <kbd className="cx-am-hint">{a.hint}</kbd> : null}
      {sub ? <span className="cx-am-hint" aria-hidden>›</span> : null}
    </>
  );
}

function Items({ items }: { items: readonly MenuAction[] }) {
  return (
    <>
      {items.map((a, i) => (
        <MenuItem key={`${i}:${a.label}`} a={a} />
      ))}
    </>
  );
}

function MenuItem({ a }: { a: MenuAction }) {
  const sep = a.separatorBefore ? <DM.Separator className="cx-am-sep" /> : null;
  if (a.items) {
    return (
      <>
        {sep}
        <DM.Sub>
          <DM.SubTrigger className="cx-am-item" disabled={a.disabled} data-danger={a.danger ? "" : undefined}>
            <ItemBody a={a} sub />
          </DM.SubTrigger>
          <DM.Portal>
            <DM.SubContent className="cx-am" sideOffset={4} collisionPadding={8}>
              <Items items={a.items} />
            </DM.SubContent>
          </DM.Portal>
        </DM.Sub>
      </>
    );
  }
  return (
    <>
      {sep}
      <DM.Item className="cx-am-item" disabled={a.disabled} data-danger={a.danger ? "" : undefined} onSelect={() => a.onSelect?.()}>
        <ItemBody a={a} />
      </DM.Item>
    </>
  );
}

/** The narrow form of a menu: a bottom sheet over a scrim, not modal. */
function Sheet({ label, items, onClose, card, opener }: {
  label: string;
  items: readonly MenuAction[];
  onClose: () => void;
  card?: ReactNode;
  opener: RefObject<HTMLElement | null>;
}) {
  const [stack, setStack] = useState<ReadonlyArray<readonly MenuAction[]>>([items]);
  const shown = stack[stack.length - 1]!;
  const box = useRef<HTMLDivElement | null>(null);
  useMenuKeys({ open: true, menu: box, opener, close: onClose });
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // Taken: the panel or drawer the menu was opened from stays open.
      if (e.key !== "Escape") return;
      e.preventDefault();
      onClose();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onClose]);
  const row = (text: ReactNode, onClick: () => void, extra: { danger?: boolean; disabled?: boolean; className?: string } = {}) => (
    <button
      type="button"
      role="menuitem"
      className={`cx-am-item${extra.className ? ` ${extra.className}` : ""}`}
      data-danger={extra.danger ? "" : undefined}
      disabled={extra.disabled}
      onClick={onClick}
    >
      {text}
    </button>
  );
  return createPortal(
    <>
      <div className="cx-scrim cx-am-scrim" onPointerDown={onClose} />
      <div ref={box} className="cx-am-sheet-box cx-sheet-in" role="menu" aria-label={label} data-cx-sheet="">
        {stack.length === 1 && card ? <div className="cx-am-card">{card}</div> : null}
        {stack.length > 1 ? row("‹ Back", () => setStack((st) => st.slice(0, -1)), { className: "cx-am-back" }) : null}
        {shown.map((a, i) => (
          <Fragment key={`${i}:${a.label}`}>
            {a.separatorBefore ? <div className="cx-am-sep" role="separator" /> : null}
            {row(
              <ItemBody a={a} sub={a.items !== undefined} />,
              () => {
                if (a.items) setStack((st) => [...st, a.items!]);
                else {
                  onClose();
                  a.onSelect?.();
                }
              },
              { danger: a.danger, disabled: a.disabled },
            )}
          </Fragment>
        ))}
        <div className="cx-am-sep" role="separator" />
        {row("Cancel", onClose, { className: "cx-am-cancel" })}
      </div>
    </>,
    document.body,
  );
}

/** A "…" or options button with its menu; the optional tooltip shows only while it is closed.
 * `open` and `onOpenChange` let the caller open it too (a right-click on its row); `menuLabel`
 * names the menu itself; `card` is shown above its items. */
export function ActionMenu({ label, trigger, items, tooltip, align = "end", menuLabel, open: shownOpen, onOpenChange, card }: {
  label: string;
  trigger: ReactNode;
  items: readonly MenuAction[];
  tooltip?: string;
  align?: "start" | "end";
  menuLabel?: string;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  card?: ReactNode;
}) {
  const narrow = useNarrow();
  const [ownOpen, setOwnOpen] = useState(false);
  const open = shownOpen ?? ownOpen;
  const setOpen = useCallback(
    (next: boolean | ((o: boolean) => boolean)) => {
      const v = typeof next === "function" ? next(open) : next;
      setOwnOpen(v);
      onOpenChange?.(v);
    },
    [open, onOpenChange],
  );
  const close = useCallback(() => setOpen(false), [setOpen]);
  const sheetOpener = useRef<HTMLButtonElement | null>(null);
  if (narrow) {
    const button = (
      <button ref={sheetOpener} type="button" className="cx-am-trigger" aria-label={label} aria-haspopup="menu" aria-expanded={open} data-state={open ? "open" : "closed"} onClick={() => setOpen((o) => !o)}>
        {trigger}
      </button>
    );
    return (
      <>
        {tooltip && !open ? <Tip content={tooltip}>{button}</Tip> : button}
        {open ? <Sheet label={menuLabel ?? label} items={items} onClose={close} card={card} opener={sheetOpener} /> : null}
      </>
    );
  }
  const button = (
    <DM.Trigger className="cx-am-trigger" aria-label={label}>
      {trigger}
    </DM.Trigger>
  );
  return (
    <DM.Root open={open} onOpenChange={setOpen} modal={false}>
      {tooltip && !open ? <Tip content={tooltip}>{button}</Tip> : button}
      <DM.Portal>
        <DM.Content className="cx-am" align={align} sideOffset={4} collisionPadding={8} {...(menuLabel ? { "aria-label": menuLabel, "aria-labelledby": undefined } : {})}>
          {card ? <div className="cx-am-card">{card}</div> : null}
          <Items items={items} />
        </DM.Content>
      </DM.Portal>
    </DM.Root>
  );
}

/**
 * A popover that keeps 8 px from the window's edges and takes focus only when asked; a press
 * on its toggle (marked with `data-cx-popover-toggle` = id) does not count as outside, so the
 * toggle can close it. With `sheet`, it opens as a bottom sheet on narrow screens.
 */
export function Popover({ id, open, onOpenChange, anchor, children, takeFocus = false, sheet = false, label, align = "center", sideOffset = 4, className }: {
  id: string;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  anchor: ReactNode;
  children: ReactNode;
  takeFocus?: boolean;
  sheet?: boolean;
  label?: string;
  /** Where the panel sits along its anchor, below it, and how far below. */
  align?: "start" | "center" | "end";
  sideOffset?: number;
  /** A class beside the panel's own. */
  className?: string;
}) {
  const narrow = useNarrow();
  const asSheet = sheet && narrow;
  const isToggle = (target: EventTarget | null) => target instanceof Element && target.closest(`[data-cx-popover-toggle="${CSS.escape(id)}"]`) !== null;
  return (
    <PO.Root open={open} onOpenChange={onOpenChange} modal={false}>
      <PO.Anchor asChild>{anchor}</PO.Anchor>
      <PO.Portal>
        <>
          {asSheet && open ? <div className="cx-scrim cx-am-scrim" onPointerDown={() => onOpenChange(false)} /> : null}
          <PO.Content
            className={`${asSheet ? "cx-pop cx-am-sheet cx-sheet-in" : "cx-pop"}${className ? ` ${className}` : ""}`}
            data-cx-sheet={asSheet ? "" : undefined}
            aria-label={label}
            align={align}
            sideOffset={sideOffset}
            collisionPadding={8}
            onOpenAutoFocus={(e) => {
              if (!takeFocus) e.preventDefault();
            }}
            onPointerDownOutside={(e) => {
              if (isToggle(e.target)) e.preventDefault();
            }}
          >
            {children}
          </PO.Content>
        </>
      </PO.Portal>
    </PO.Root>
  );
}
