// Images in transcripts: remote images wait for permission, thumbnails open a full-screen viewer.
import { useEffect, useMemo, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useStore } from "zustand";
import { settingsStore } from "../../../storage/settings";
import { IconClose } from "../../../theme/icons";
import { openExternal } from "../../../bridge/links";
import { dataUrlHead, fitOf, imageSize, sizeText, type ImageFit } from "../model/imageSize";
import { hostOf, webAddress } from "../model/urls";
import "./images.css";

// Addresses the user allowed in this page load.
const allowedThisPage = new Set<string>();

function ImageViewer({ src, caption, onClose }: { src: string; caption: string; onClose: () => void }) {
  const [actual, setActual] = useState(false);
  const [big, setBig] = useState(false);
  const closeRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    closeRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        onClose();
      } else if (e.key === "1") setActual(true);
      else if (e.key === "0") setActual(false);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onClose]);
  return createPortal(
    <div className="cx-viewer" role="dialog" aria-modal="true" aria-label={caption || "Image"} onClick={onClose}>
      <button ref={closeRef} type="button" className="cx-viewer-close" aria-label="Close image" onClick={onClose}>
        <IconClose />
      </button>
      <img
        src={src}
        alt={caption}
        data-actual={actual || undefined}
        onLoad={(e) => {
          const img = e.currentTarget;
          setBig(img.naturalWidth > window.innerWidth || img.naturalHeight > window.innerHeight);
        }}
        onClick={(e) => {
          e.stopPropagation();
          if (big) setActual((a) => !a);
        }}
      />
      {big ? <span className="cx-sr-only">Press 1 for actual size, 0 to fit the window.</span> : null}
      {caption ? <div className="cx-viewer-caption">{caption}</div> : null}
    </div>,
    document.body,
  );
}

/**
 * Whether the image at `src` may be drawn, from its dimensions before anything decodes it: an
 * attachment's from the header in its data, a web image's from an image element outside the
 * document (which loads the file and reads its header; only drawing decodes it).
 */
function useImageFit(src: string): ImageFit | "pending" | "broken" {
  const inline = useMemo(() => (src.startsWith("data:") ? fitOf(imageSize(dataUrlHead(src) ?? new Uint8Array())) : null), [src]);
  const [probed, setProbed] = useState<{ src: string; fit: ImageFit | "broken" } | null>(null);
  useEffect(() => {
    if (inline) return;
    const probe = new Image();
    let live = true;
    probe.onload = () => live && setProbed({ src, fit: fitOf({ width: probe.naturalWidth, height: probe.naturalHeight }) });
    probe.onerror = () => live && setProbed({ src, fit: "broken" });
    probe.src = src;
    return () => {
      live = false;
      probe.onload = null;
      probe.onerror = null;
      probe.src = "";
    };
  }, [src, inline]);
  if (inline) return inline;
  return probed?.src === src ? probed.fit : "pending";
}

/** An image not drawn: too large (with a link to open a web image in the browser), or of no size this page can read. */
function UndrawnImage({ src, caption, fit }: { src: string; caption: string; fit: ImageFit }) {
  const url = webAddress(src);
  const what = fit.kind === "too_large" ? `Image too large to show here (${sizeText(fit.size)})` : "Image not shown: its size could not be read";
  return (
    <span className="cx-img-undrawn" data-image-undrawn={fit.kind}>
      <span className="cx-img-undrawn-what">{caption ? `${caption} · ${what}` : what}</span>
      {url ? (
        <a
          href={url}
          className="cx-link"
          title={url}
          onClick={(e) => {
            e.preventDefault();
            void openExternal(url);
          }}
        >
          Open image
        </a>
      ) : null}
    </span>
  );
}

/** An image drawn only when its dimensions are known and within the bound. */
export function BoundedImage({ src, alt, className }: { src: string; alt: string; className?: string }) {
  const fit = useImageFit(src);
  if (fit === "pending") return <span className="cx-img-alt">{alt}</span>;
  if (fit === "broken") return <span className="cx-img-alt">{alt || "image"}</span>;
  if (fit.kind !== "drawn") return <UndrawnImage src={src} caption={alt} fit={fit} />;
  return <img className={className} src={src} alt={alt} />;
}

export function ImageThumb({ src, caption }: { src: string; caption: string }) {
  const [open, setOpen] = useState(false);
  const [broken, setBroken] = useState(false);
  const fit = useImageFit(src);
  if (broken || fit === "broken") return <span className="cx-img-alt">{caption || "image"}</span>;
  if (fit === "pending") return <span className="cx-thumb cx-thumb-pending" aria-label={`Loading ${caption || "image"}`} />;
  if (fit.kind !== "drawn") return <UndrawnImage src={src} caption={caption} fit={fit} />;
  return (
    <>
      <button type="button" className="cx-thumb" aria-label={`View ${caption || "image"}`} onClick={() => setOpen(true)}>
        <img src={src} alt={caption} loading="lazy" onError={() => setBroken(true)} />
      </button>
      {open ? <ImageViewer src={src} caption={caption} onClose={() => setOpen(false)} /> : null}
    </>
  );
}

/** An image from a web address: shown only when remote images are allowed or were loaded before. */
export function RemoteImage({ url, alt }: { url: string; alt: string }) {
  const allowed = useStore(settingsStore, (s) => s.settings.loadRemoteImages);
  const [, rerender] = useState(0);
  const src = webAddress(url);
  if (!src) return <span className="cx-img-alt">{alt}</span>;
  if (!allowed && !allowedThisPage.has(src)) {
    const host = hostOf(src);
    return (
      <button
        type="button"
        className="cx-img-load"
        onClick={() => {
          allowedThisPage.add(src);
          rerender((n) => n + 1);
        }}
      >
        <span className="cx-img-load-what">{alt ? `${alt} · ${host}` : host}</span>
        <span className="cx-img-load-act">Load image</span>
      </button>
    );
  }
  return <ImageThumb src={src} caption={alt} />;
}
