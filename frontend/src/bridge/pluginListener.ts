// Listeners for a plug-in's own events: a channel registered with the plug-in's
// `register_listener` command (older plug-ins answer only `registerListener`), removed with
// its `remove_listener` command.
import { Channel, invoke } from "@palvenor/framework";

interface PluginListener {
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
