// The browser preview beside a chat: the native side lays its browser view over this panel's
// placeholder (kept at the placeholder's bounds), the page drives it from the address field and
// the buttons, and a picked element or a screenshot goes into the chat's composer. Loaded only
// on desktops whose native side has the preview (never in the Windows shell, never on phones).
import { useEffect, useRef, useState, type RefObject } from "react";
import { useStore } from "zustand";
import { previewCapture, previewClose, previewNavigate, previewOpen, previewPick, previewSetBounds, type Rect } from "../../../bridge/commands";
import { followPreviewPick, followPreviewUrl } from "../../../bridge/frameworkEvents";
import { openExternal } from "../../../bridge/links";
import { errorText, memberOf } from "../../../gateway/model/errors";
import { IconBack, IconChevronRight, IconClose, IconExternal } from "../../../theme/icons";
import { IconButton, TextButton } from "../../../ui/buttons";
import { errorToast } from "../../../ui/toasts";
import { addDraftAttachment, newAttachment } from "../composer/drafts";
import type { ComposerHandle } from "../composer/handle";
import { boundsKey, pickedText, previewAddress } from "../../../tools/preview";
import { closePreview, openPreview, previewTargetStore, type PreviewTarget } from "../../../tools/preview";
import "../../../tools/preview/preview.css";

const boundsEveryMs = 250;

interface PanelProps {
  hostId: string;
  sessionId: string;
  draftKey: string;
  composer: RefObject<ComposerHandle | null>;
}

/** The preview of this chat, while the preview's target is this chat. */
export default function PreviewPanel(p: PanelProps) {
  const target = useStore(previewTargetStore, (s) => s.target);
  if (!target || target.hostId !== p.hostId || target.sessionId !== p.sessionId) return null;
  return <Preview {...p} target={target} />;
}

const rectOf = (el: HTMLElement): Rect => {
  const r = el.getBoundingClientRect();
  return { x: r.x, y: r.y, width: r.width, height: r.height };
};

/** A captured image as an attachment, or null when the answer carries none. */
function imageOf(v: unknown, name: string) {
  const type = memberOf(v, "media_type");
  const data = memberOf(v, "base64");
  return typeof type === "string" && typeof data === "string" && data !== "" ? newAttachment(type, data, name) : null;
}

function Preview({ target, draftKey, composer }: PanelProps & { target: PreviewTarget }) {
  const place = useRef<HTMLDivElement | null>(null);
  const [field, setField] = useState(target.url);
  const [current, setCurrent] = useState(target.url);
  const [picking, setPicking] = useState(false);
  const [capturing, setCapturing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const opened = useRef(false);
  const lastBounds = useRef("");

  // Open on mount and whenever the address changes.
  useEffect(() => {
    const el = place.current;
    if (!el) return;
    let live = true;
    setError(null);
    previewOpen(target.url, rectOf(el)).then(
      () => {
        if (!live) return;
        opened.current = true;
        setCurrent(target.url);
        setField(target.url);
        lastBounds.current = "";
      },
      (err: unknown) => {
        if (!live) return;
        if (opened.current) errorToast(errorText(err));
        else setError(errorText(err));
      },
    );
    return () => {
      live = false;
    };
  }, [target.url]);

  // The native view follows the placeholder: measured on the next frame after every resize
  // and every 250 ms, sent only when it moved or changed size.
  useEffect(() => {
    const el = place.current;
    if (!el) return;
    let frame = 0;
    const measure = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        const rect = rectOf(el);
        const key = boundsKey(rect);
        if (key === lastBounds.current) return;
        lastBounds.current = key;
        previewSetBounds(rect).catch(() => {});
      });
    };
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    window.addEventListener("resize", measure);
    const every = setInterval(measure, boundsEveryMs);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", measure);
      clearInterval(every);
      cancelAnimationFrame(frame);
    };
  }, []);

  useEffect(() => () => void previewClose().catch(() => {}), []);

  useEffect(
    () =>
      followPreviewUrl(({ url }) => {
        if (typeof url !== "string") return;
        setCurrent(url);
        setField(url);
      }),
    [],
  );

  useEffect(
    () =>
      followPreviewPick<unknown>((ev) => {
        setPicking(false);
        if (memberOf(ev, "cancelled") === true) return;
        const image = imageOf(memberOf(ev, "image"), "element.png");
        const failed = memberOf(ev, "error");
        if (image) addDraftAttachment(draftKey, image);
        else if (typeof failed === "string" && failed !== "") errorToast(`Couldn't capture the element: ${failed}`);
        const selector = memberOf(ev, "selector");
        const text = memberOf(ev, "text");
        if (typeof selector === "string" && selector !== "") composer.current?.insertText(pickedText(selector, typeof text === "string" ? text : null));
      }),
    [draftKey, composer],
  );

  const setPick = (on: boolean) => {
    setPicking(on);
    previewPick(on).catch((err: unknown) => {
      setPicking(false);
      errorToast(errorText(err));
    });
  };

  // While picking, Escape ends it.
  useEffect(() => {
    if (!picking) return;
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      setPick(false);
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  });

  const navigate = (action: "back" | "forward" | "reload") => previewNavigate(action).catch((err: unknown) => errorToast(errorText(err)));
  const capture = () => {
    setCapturing(true);
    previewCapture()
      .then((v) => {
        const image = imageOf(v, "preview.png");
        if (!image) throw new Error("no image");
        addDraftAttachment(draftKey, image);
      })
      .catch((err: unknown) => errorToast(`Couldn't capture the preview: ${errorText(err)}`))
      .finally(() => setCapturing(false));
  };

  return (
    <section className="cx-preview" aria-label="Browser preview">
      <div className="cx-preview-bar">
        <IconButton label="Back" onClick={() => void navigate("back")}><IconBack size={14} /></IconButton>
        <IconButton label="Forward" onClick={() => void navigate("forward")}><IconChevronRight size={14} /></IconButton>
        <TextButton size={24} onClick={() => void navigate("reload")}>Reload</TextButton>
        <input
          className="cx-preview-address cx-m-input"
          aria-label="Preview address"
          spellCheck={false}
          value={field}
          onChange={(e) => setField(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter" || field.trim() === "") return;
            e.preventDefault();
            openPreview({ ...target, url: previewAddress(field) });
          }}
          onBlur={() => setField(current)}
        />
        <TextButton size={24} aria-pressed={picking} onClick={() => setPick(!picking)}>Pick element</TextButton>
        <TextButton size={24} disabled={capturing} onClick={capture}>Screenshot to chat</TextButton>
        <IconButton label="Open in browser" onClick={() => void openExternal(current)}><IconExternal size={14} /></IconButton>
        <IconButton label="Close preview" title="Close" onClick={closePreview}><IconClose size={14} /></IconButton>
      </div>
      <div className="cx-preview-place" ref={place} data-testid="preview-place">
        {error ? <p className="cx-preview-error" role="alert">{error}</p> : null}
      </div>
    </section>
  );
}
