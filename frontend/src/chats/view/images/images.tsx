// Images in transcripts: remote images wait for permission, thumbnails open a full-screen viewer.
import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useStore } from "zustand";
import { settingsStore } from "../../../storage/settings";
import { IconClose } from "../../../theme/icons";
import { hostOf, webAddress } from "../model/urls";
import "./images.css";

// Addresses the user allowed in this page load.
const allowedThisPage = new Set<string>();

export function ImageViewer({ src, caption, onClose }: { src: string; caption: string; onClose: () => void }) {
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

export function ImageThumb({ src, caption }: { src: string; caption: string }) {
  const [open, setOpen] = useState(false);
  const [broken, setBroken] = useState(false);
  if (broken) return <span className="cx-img-alt">{caption || "image"}</span>;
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
