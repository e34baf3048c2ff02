// The sidebar's in-place rename: a field over a chat's or project's name; Enter or leaving it
// commits, Escape cancels.
import { useEffect, useRef } from "react";

export function RenameField({ label, value, onDone }: { label: string; value: string; onDone: (name: string | null) => void }) {
  const field = useRef<HTMLInputElement | null>(null);
  const done = useRef(false);
  useEffect(() => field.current?.select(), []);
  const finish = (name: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(name);
  };
  return (
    <input
      ref={field}
      className="cx-side-rename"
      aria-label={label}
      defaultValue={value}
      onBlur={(e) => finish(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish(e.currentTarget.value);
        else if (e.key === "Escape") {
          e.stopPropagation();
          finish(null);
        }
      }}
    />
  );
}
