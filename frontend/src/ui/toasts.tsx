// Short feedback of the page as one-line pills at the bottom centre, above the composer when
// a conversation is open. The toasts' library comes with their stack (./toastStack.tsx), loaded
// once the host is first drawn or a toast is first shown: a toast shown before waits for it, and
// toasts and dismissals keep their order.
import { lazy, Suspense, type ReactNode, type RefObject } from "react";
import type { PillSpec, ToastAction } from "./toastStack";
import type * as ToastStackModule from "./toastStack";
import "./toasts.css";

const toastDuration = 3200;
export const actionToastDuration = 6000;

let actionCounter = 0;
let plainCounter = 0;

let stack: Promise<typeof ToastStackModule> | null = null;
const loadStack = () => (stack ??= import("./toastStack"));
// A failed load leaves the toasts out; the host reports it where it renders.
const withStack = (run: (m: typeof ToastStackModule) => void) => void loadStack().then(run, () => {});
const show = (id: string, spec: PillSpec, duration: number) => withStack((m) => m.showToast(id, spec, duration));

export function toast(text: string, action?: ToastAction, id?: string): string {
  if (!action) {
    const toastId = id ?? `toast-${++plainCounter}`;
    show(toastId, { text }, toastDuration);
    return toastId;
  }
  const toastId = id ?? `action-${++actionCounter}`;
  show(toastId, { text, action }, actionToastDuration);
  return toastId;
}

export function errorToast(text: string): string {
  const id = `toast-${++plainCounter}`;
  show(id, { text, dot: "red" }, toastDuration);
  return id;
}

export function stickyAlert(id: string, text: string, action: ToastAction): string {
  show(id, { text, dot: "orange", action, dismiss: true, alert: true }, Infinity);
  return id;
}

export function dismissToast(id: string): void {
  withStack((m) => m.dismissShown(id));
}

const ToastStack = lazy(loadStack);

export function ToastHost(props: { column?: RefObject<HTMLElement | null> | null; conversationKey?: string | null }): ReactNode {
  return (
    <Suspense fallback={null}>
      <ToastStack {...props} />
    </Suspense>
  );
}
