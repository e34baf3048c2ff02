// The terminal view on demand: the emulator is a large chunk, loaded on first use with a
// placeholder of the same size meanwhile.
import { lazy, Suspense } from "react";
import type { TerminalViewProps } from "./TerminalView";
import "./terminal.css";

const View = lazy(() => import("./TerminalView"));

function TerminalPlaceholder({ label }: { label?: string | undefined }) {
  return (
    <div className="cx-term-placeholder" data-term-state="loading">
      <div className="cx-term-head">
        {label ? <span className="cx-term-label">{label}</span> : null}
        <span className="cx-term-status" role="status">Connecting…</span>
      </div>
    </div>
  );
}

export function LazyTerminalView(props: TerminalViewProps) {
  return (
    <Suspense fallback={<TerminalPlaceholder label={props.label} />}>
      <View {...props} />
    </Suspense>
  );
}
