// A link from outside text to a web address: opened by the system's browser, its address shown
// on hover, and its real host beside the text when the text reads as another address.
import type { ReactNode } from "react";
import { openExternal } from "../../bridge/links";
import { otherHostThanShown } from "./model/urls";

/** The plain text of rendered link content. */
function textOf(node: ReactNode): string {
  if (typeof node === "string" || typeof node === "number") return String(node);
  if (Array.isArray(node)) return node.map(textOf).join("");
  if (node && typeof node === "object" && "props" in node) return textOf((node.props as { children?: ReactNode }).children);
  return "";
}

export function WebLink({ url, className, children }: { url: string; className: string; children: ReactNode }) {
  const realHost = otherHostThanShown(textOf(children), url);
  return (
    <>
      <a
        href={url}
        target="_blank"
        rel="noopener noreferrer"
        className={className}
        title={realHost ? `Opens ${realHost}: ${url}` : url}
        onClick={(e) => {
          e.preventDefault();
          void openExternal(url);
        }}
      >
        {children}
      </a>
      {realHost ? (
        <span className="cx-link-host" title={`This link opens ${realHost}, not the address its text shows.`}>{` (${realHost})`}</span>
      ) : null}
    </>
  );
}
