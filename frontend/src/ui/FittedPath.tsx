// A path on one line, shortened from the left to the width of its box (see fittedText.ts);
// the whole path is its tooltip.
import { useRef } from "react";
import { shortenPath, useFittedText } from "./fittedText";
import { showBidiControls } from "./model/bidi";

export function FittedPath({ path: given, suffix = "", className }: { path: string; suffix?: string; className?: string }) {
  // A path is decided on (where a chat runs): its direction controls are written out.
  const path = showBidiControls(given);
  const ref = useRef<HTMLSpanElement>(null);
  const shown = useFittedText(ref, path + suffix, (fits) => `${shortenPath(path, (t) => fits(t + suffix))}${suffix}`, `${path}\u0000${suffix}`);
  return (
    <span ref={ref} className={className ? `cx-fitted ${className}` : "cx-fitted"} title={path} data-path={given}>
      {shown}
    </span>
  );
}
