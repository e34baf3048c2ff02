// A small drop-down list under its trigger, closed by Escape or a click outside. Kept in-page
// (no positioning library) so the new chat screen's chunk stays small.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { TextButton } from "../../ui/buttons";
import { useMenuKeys } from "../../ui/useMenuKeys";

export function Dropdown({ trigger, children, label }: {
  trigger: (open: boolean, toggle: () => void) => ReactNode;
  children: (close: () => void) => ReactNode;
  label: string;
}) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  // The trigger is the caller's: the control in the box that opens the list.
  const opener = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    opener.current = box.current?.querySelector<HTMLElement>("[aria-haspopup]") ?? null;
  });
  const close = useCallback(() => setOpen(false), []);
  useMenuKeys({ open, menu, opener, close });
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  return (
    <div ref={box} style={{ position: "relative", flex: 1, minWidth: 0, display: "flex" }}>
      {trigger(open, () => setOpen((o) => !o))}
      {open ? (
        <div ref={menu} className="cx-combo-list" role="menu" aria-label={label}>
          {children(() => setOpen(false))}
        </div>
      ) : null}
    </div>
  );
}

export function DropdownItem({ children, disabled, title, onSelect }: {
  children: ReactNode;
  disabled?: boolean;
  title?: string;
  onSelect: () => void;
}) {
  return (
    <div
      role="menuitem"
      tabIndex={disabled ? -1 : 0}
      aria-disabled={disabled || undefined}
      data-disabled={disabled ? "" : undefined}
      title={title}
      className="cx-menu-item"
      onClick={() => !disabled && onSelect()}
      onKeyDown={(e) => {
        if (!disabled && (e.key === "Enter" || e.key === " ")) {
          e.preventDefault();
          onSelect();
        }
      }}
    >
      {children}
    </div>
  );
}

interface MenuEntry {
  label: ReactNode;
  onSelect: () => void;
}

/** A row's "⋯" menu named after the row: each entry closes the menu, then acts. */
export function RowMenu({ label, entries }: { label: string; entries: Array<MenuEntry | false> }) {
  return (
    <Dropdown
      label={label}
      trigger={(open, toggle) => (
        <TextButton size={24} aria-label={label} aria-haspopup="menu" aria-expanded={open} onClick={toggle}>
          ⋯
        </TextButton>
      )}
    >
      {(close) =>
        entries.map((e, i) =>
          e ? (
            <DropdownItem
              key={i}
              onSelect={() => {
                close();
                e.onSelect();
              }}
            >
              {e.label}
            </DropdownItem>
          ) : null,
        )
      }
    </Dropdown>
  );
}
