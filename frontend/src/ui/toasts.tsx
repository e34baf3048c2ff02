// Short feedback of the page as one-line pills at the bottom centre, above the composer when
// a conversation is open.
import { useEffect, useState, type CSSProperties, type ReactNode, type RefObject } from "react";
import { Toaster, toast as sonner, useSonner } from "sonner";
import { IconClose } from "../theme/icons";
import { clearTop, defaultToastBottom, findComposerBox, placeAboveComposer, toastBandHeight, toastGapAboveComposer, type Placement } from "./toastPlacement";
import { setToastRoom } from "./toastRoom";
import "./toasts.css";

const toastDuration = 3200;
const toastWidth = "min(560px, calc(100vw - 32px))";
export const actionToastDuration = 6000;

interface ToastAction {
  label: string;
  onClick: () => void;
}

let actionCounter = 0;
let plainCounter = 0;

function Pill(props: { id: string | number; text: string; dot?: "red" | "orange"; action?: ToastAction; dismiss?: boolean; alert?: boolean }) {
  const run = (a: ToastAction) => () => {
    sonner.dismiss(props.id);
    a.onClick();
  };
  return (
    <div className="cx-toast" role={props.alert ? "alert" : "status"}>
      {props.dot ? <span className={`cx-toast-dot cx-toast-dot-${props.dot}`} aria-hidden /> : null}
      <span className="cx-toast-text">{props.text}</span>
      {props.action ? (
        <button type="button" className="cx-toast-btn" onClick={run(props.action)}>
          {props.action.label}
        </button>
      ) : null}
      {props.dismiss ? (
        <button type="button" className="cx-toast-close" aria-label="Dismiss" onClick={() => sonner.dismiss(props.id)}>
          <IconClose size={14} />
        </button>
      ) : null}
    </div>
  );
}

export function toast(text: string, action?: ToastAction, id?: string): string {
  if (!action) {
    const toastId = id ?? `toast-${++plainCounter}`;
    sonner.custom((tid) => <Pill id={tid} text={text} />, { id: toastId, duration: toastDuration });
    return toastId;
  }
  const toastId = id ?? `action-${++actionCounter}`;
  sonner.custom((tid) => <Pill id={tid} text={text} action={action} />, { id: toastId, duration: actionToastDuration });
  return toastId;
}

export function errorToast(text: string): string {
  const id = `toast-${++plainCounter}`;
  sonner.custom((tid) => <Pill id={tid} text={text} dot="red" />, { id, duration: toastDuration });
  return id;
}

export function stickyAlert(id: string, text: string, action: ToastAction): string {
  sonner.custom((tid) => <Pill id={tid} text={text} dot="orange" action={action} dismiss alert />, {
    id,
    duration: Infinity,
  });
  return id;
}

export function dismissToast(id: string): void {
  sonner.dismiss(id);
}

const maxFindFrames = 30;
/** What a toast never covers: an approval card still waiting for its answer. */
const keepClearSelector = "[data-approval]:not([data-answered])";

/** Follows the composer box of the open conversation's column (the column is in place once
 * the host's effects run). */
function useComposerPlacement(columnRef: RefObject<HTMLElement | null> | null, key: string | null): Placement {
  const [placed, setPlaced] = useState<{ key: string | null; placement: Placement } | null>(null);
  useEffect(() => {
    const column = columnRef?.current ?? null;
    if (!column || key === null) return;
    let frames = 0;
    let raf = 0;
    let box: Element | null = null;
    const ro = new ResizeObserver(() => measure());
    const attach = (): Element | null => {
      box = findComposerBox(column);
      if (box) {
        ro.observe(box);
        ro.observe(column);
      }
      return box;
    };
    const measure = () => {
      // A composer that was not there in the first frames (a chat whose snapshot comes late),
      // or that was drawn anew, is looked for again whenever the column changes.
      const composer = box?.isConnected ? box : attach();
      if (!composer) return;
      const r = composer.getBoundingClientRect();
      const cards = [...column.querySelectorAll(keepClearSelector)].map((el) => el.getBoundingClientRect()).filter((c) => c.height > 0);
      const top = clearTop(r.top, cards, column.getBoundingClientRect().top);
      const placement = placeAboveComposer(window.innerWidth, window.innerHeight, { top, left: r.left, width: r.width });
      setPlaced((old) =>
        old && old.key === key && old.placement.bottom === placement.bottom && old.placement.left === placement.left ? old : { key, placement });
    };
    // Cards come and go, and move as the transcript scrolls: measured again on the next frame.
    let pending = 0;
    const soon = () => {
      if (pending === 0) pending = requestAnimationFrame(() => {
        pending = 0;
        measure();
      });
    };
    const mo = new MutationObserver(soon);
    mo.observe(column, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-answered"] });
    column.addEventListener("scroll", soon, { capture: true, passive: true });
    const find = () => {
      if (attach()) measure();
      else if (++frames < maxFindFrames) raf = requestAnimationFrame(find);
    };
    find();
    window.addEventListener("resize", measure);
    return () => {
      cancelAnimationFrame(raf);
      cancelAnimationFrame(pending);
      ro.disconnect();
      mo.disconnect();
      column.removeEventListener("scroll", soon, { capture: true });
      window.removeEventListener("resize", measure);
    };
  }, [columnRef, key]);
  return placed && placed.key === key && key !== null ? placed.placement : placeAboveComposer(0, 0, null);
}

export function ToastHost({ column = null, conversationKey = null }: { column?: RefObject<HTMLElement | null> | null; conversationKey?: string | null }): ReactNode {
  const shown = useSonner().toasts.length;
  const placement = useComposerPlacement(column, conversationKey);
  // While toasts show above a conversation's composer, its transcript keeps their band free.
  const room = shown > 0 && placement.bottom !== defaultToastBottom ? toastGapAboveComposer + toastBandHeight : 0;
  useEffect(() => setToastRoom(room), [room]);
  useEffect(() => () => setToastRoom(0), []);
  // The stack's width is the pills' (the toaster's own default is narrower, and centring a
  // narrower stack on the composer would leave the pills off its centre).
  const style = { "--width": toastWidth, ...(placement.left === null ? {} : { "--cx-toast-left": `${placement.left}px` }) } as CSSProperties;
  return (
    <Toaster
      position="bottom-center"
      // The page is left to right; naming it spares the toaster a style read on every render.
      dir="ltr"
      gap={8}
      offset={{ bottom: placement.bottom }}
      mobileOffset={{ bottom: placement.bottom, left: "16px", right: "16px" }}
      style={style}
      className={placement.left === null ? undefined : "cx-toaster-composer"}
      toastOptions={{ unstyled: true }}
    />
  );
}
