// The request that scrolled out of view, pinned above the transcript: its text and references
// on one clamped line with the first images; expanded, all of it in a region that scrolls
// within 40% of the window's height, with file references and the images at full size.
import { referenceChip } from "../rows/ReferenceChip";
import { useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import { isObj } from "../../model/json";
import { BoundedImage, ImageThumb } from "../images/images";
import { imageCountText, stripThumbs } from "../model/pinned";
import { imageDataUrl } from "../model/urls";
import { FileChip, TextWithLinks } from "../rows/TranscriptRow";
import "./request.css";

const str = (v: unknown): string => (typeof v === "string" ? v : "");

function images(content: readonly unknown[]): string[] {
  const out: string[] = [];
  for (const p of content) {
    if (!isObj(p) || p.type !== "image") continue;
    const src = imageDataUrl(str(p.media_type), str(p.base64));
    if (src) out.push(src);
  }
  return out;
}

/** Text and reference chips, in the message's order; file references only when expanded. */
function Line({ content, expanded }: { content: readonly unknown[]; expanded: boolean }) {
  return (
    <>
      {content.map((part, i) => {
        if (!isObj(part)) return null;
        switch (part.type) {
          case "text":
            return str(part.text).trim() === "" ? null : <span key={i} className="cx-req-text"><TextWithLinks text={str(part.text)} /></span>;
          case "file_reference":
            return expanded ? <FileChip key={i} path={str(part.path)} workspace={str(part.workspace_path)} /> : null;
          default:
            return referenceChip(part, i);
        }
      })}
    </>
  );
}

export function CurrentRequest({ content }: { content: readonly unknown[] }) {
  const [expanded, setExpanded] = useState(false);
  const [overflows, setOverflows] = useState(false);
  const line = useRef<HTMLDivElement | null>(null);
  const srcs = images(content);
  useLayoutEffect(() => {
    const el = line.current;
    if (!el || expanded) return;
    const measure = () => setOverflows(el.scrollHeight > el.clientHeight + 1);
    measure();
    if (typeof ResizeObserver !== "function") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [content, expanded]);
  // A click on the collapsed strip opens it, unless it was on a chip or another control.
  const openOnClick = (e: MouseEvent) => {
    if (expanded || (e.target instanceof Element && e.target.closest("button, a, .cx-ref-chip"))) return;
    setExpanded(true);
  };
  return (
    <section className="cx-req" aria-label="Current request" data-expanded={expanded ? "" : undefined} onClick={openOnClick}>
      <div className="cx-req-head">
        <span className="cx-req-label">Current request</span>
        {overflows || expanded ? (
          <button type="button" className="cx-req-toggle" onClick={() => setExpanded(!expanded)}>
            {expanded ? "Collapse request" : "Expand request"}
          </button>
        ) : null}
      </div>
      {expanded ? (
        <div className="cx-req-content" role="region" aria-label="Current request content">
          <div className="cx-req-full"><Line content={content} expanded /></div>
          {srcs.map((src, i) => (
            <BoundedImage key={i} className="cx-req-image" src={src} alt="Message attachment" />
          ))}
        </div>
      ) : (
        <>
          <div className="cx-req-line" ref={line}><Line content={content} expanded={false} /></div>
          {srcs.length > 0 ? (
            <div className="cx-req-thumbs">
              {srcs.slice(0, stripThumbs).map((src, i) => <ImageThumb key={i} src={src} caption="attachment" />)}
              {srcs.length > stripThumbs ? <span className="cx-req-more">{`+${srcs.length - stripThumbs}`}</span> : null}
              <span className="cx-req-count">{imageCountText(srcs.length)}</span>
            </div>
          ) : null}
        </>
      )}
    </section>
  );
}
