// Framework events the page follows. Account and account-machine changes share one framework
// listener per event for all subscribers; backend changes take one listener per subscriber.
// Outside the shell these subscriptions do nothing and return a working no-op unsubscribe.
import { listen } from "@palvenor/framework";
import { platform } from "./platform";
import { Subscribers } from "./subscribers";

interface SharedEvent<T> {
  subscribers: Subscribers<T>;
  listening: Promise<unknown> | null;
}

const shared = new Map<string, SharedEvent<unknown>>();

function subscribeShared<T>(event: string, cb: (payload: T) => void): () => void {
  if (!platform().inShell) return () => {};
  let entry = shared.get(event) as SharedEvent<T> | undefined;
  if (!entry) {
    entry = { subscribers: new Subscribers<T>(), listening: null };
    shared.set(event, entry as SharedEvent<unknown>);
  }
  const e = entry;
  const remove = e.subscribers.add(cb);
  if (e.listening === null) {
    let pending: Promise<unknown>;
    try {
      pending = listen<T>(event, (ev) => e.subscribers.deliver(ev.payload));
    } catch (err) {
      pending = Promise.reject(err);
    }
    e.listening = pending;
    pending.catch((err: unknown) => {
      if (e.listening === pending) e.listening = null;
      console.warn(`${event}: could not listen`, err);
    });
  }
  return remove;
}

export const subscribeAccountChanges = <T = unknown>(cb: (status: T) => void) =>
  subscribeShared<T>("account-changed", cb);

export const subscribeAccountMachineChanges = <T = unknown>(cb: (view: T) => void) =>
  subscribeShared<T>("account-machines-changed", cb);

function followEach<T>(event: string, cb: (payload: T) => void): () => void {
  let left = false;
  let unlisten: (() => void) | null = null;
  listen<T>(event, (ev) => {
    if (!left) cb(ev.payload);
  }).then(
    (fn) => {
      if (left) {
        try {
          fn();
        } catch {
          /* unlisten failures are ignored */
        }
      } else unlisten = fn;
    },
    (err: unknown) => console.warn(`${event}: could not listen`, err),
  );
  return () => {
    left = true;
    try {
      unlisten?.();
    } catch {
      /* unlisten failures are ignored */
    }
  };
}

export function followBackendChanges<T = unknown>(cb: (config: T) => void): () => void {
  if (!platform().inShell) return () => {};
  return followEach<T>("backend-changed", cb);
}

export function followPreviewUrl(cb: (payload: { url: string }) => void): () => void {
  if (!platform().inShell) return () => {};
  return followEach<{ url: string }>("preview-url", cb);
}

export function followPreviewPick<T = unknown>(cb: (payload: T) => void): () => void {
  if (!platform().inShell) return () => {};
  return followEach<T>("preview-pick", cb);
}
