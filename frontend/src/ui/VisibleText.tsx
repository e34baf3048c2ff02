// Text from outside that a person decides on (a command, a path, a file name): isolated from
// the text around it, with its direction controls shown as marks instead of obeyed.
import { splitBidiControls } from "./model/bidi";
import "./visibleText.css";

export function VisibleText({ text }: { text: string }) {
  const parts = splitBidiControls(text);
  if (parts.length === 1 && typeof parts[0] === "string") return <bdi>{parts[0]}</bdi>;
  return (
    <bdi data-bidi-controls="">
      {parts.map((p, i) =>
        typeof p === "string" ? (
          p
        ) : (
          <span key={i} className="cx-bidi-mark" title={`Hidden text-direction character: ${p.name} (${p.code})`}>
            {p.code}
          </span>
        ),
      )}
    </bdi>
  );
}
