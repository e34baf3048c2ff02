// Listeners for a plug-in's own events: a channel registered with the plug-in's
// `register_listener` command (older plug-ins answer only `registerListener`), removed with
// its `remove_listener` command.
import { Channel, invoke } from "@palvenor/framework";
import { platform } from "./platform";

export interface PluginListener {
  unregister(): Promise<void>;
}

export async function addPluginListener<T>(plugin: string, event: string, cb: (payload: T) => void): Promise<PluginListener> {
  const handler = new Channel<T>(cb);
  const args = { event, handler };
  try {
    await invoke(`plugin:${plugin}|register_listener`, args);
  } catch {
    await invoke(`plugin:${plugin}|registerListener`, args);
  }
  return { unregister: () => invoke<void>(`plugin:${plugin}|remove_listener`, { event, channelId: handler.id }) };
}

/** Taps on push notifications reach the page on phones only; elsewhere nothing is registered. */
export function followNotificationTaps<T = unknown>(cb: (payload: T) => void): () => void {
  if (!platform().phone || !platform().inShell) return () => {};
  let left = false;
  let listener: PluginListener | null = null;
  addPluginListener<T>("palv-push", "notificationTapped", (p) => {
    if (!left) cb(p);
  }).then(
    (l) => {
      if (left) void l.unregister().catch(() => {});
      else listener = l;
    },
    (err: unknown) => console.warn("notificationTapped: could not listen", err),
  );
  return () => {
    left = true;
    void listener?.unregister().catch(() => {});
  };
}
