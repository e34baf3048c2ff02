// An in-place rename field (the sidebar's rows, the chat header): Enter or leaving it commits,
// Escape cancels (not while an input method composes). It answers once: the blur that follows an Enter's unmount is not a second commit.
import { useEffect, useRef } from "react";
import { isComposing } from "../shortcuts/model/table";

export function RenameField({
  label,
  value,
  className,
  onDone,
}: {
  label: string;
  value: string;
  className: string;
  onDone: (name: string | null) => void;
}) {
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
      className={className}
      aria-label={label}
      data-renaming=""
      defaultValue={value}
      onBlur={(e) => finish(e.target.value)}
      onKeyDown={(e) => {
        // An input method's Enter or Escape ends its composition, not the rename.
        if (isComposing(e.nativeEvent)) return;
        if (e.key === "Enter") finish(e.currentTarget.value);
        else if (e.key === "Escape") {
          e.stopPropagation();
          finish(null);
        }
      }}
    />
  );
}
