// The phones a machine pushes to (`push.*`), read by their readers.
import type { QueryClient } from "@tanstack/query-core";
import { request } from "../client";
import { queryKeys } from "../keys";
import { pushDevices, pushOutcomes } from "./screens";

export const pushApi = {
  devices: async (host: string) => pushDevices(await request(host, "push.list", {})),
  /** Sends a test push to every phone; what each phone's delivery did. */
  test: async (host: string) => pushOutcomes(await request(host, "push.test", {})),
  /** The phones after the change. */
  setMuted: async (host: string, device: string, muted: boolean) =>
    pushDevices(await request(host, "push.set_device_muted", { device_id: device, muted })),
  unregister: (host: string, device: string) => request(host, "push.unregister", { device_id: device }).then(() => {}),
};

export const pushQueries = {
  devices: (host: string) => ({ queryKey: queryKeys.pushDevices(host), queryFn: () => pushApi.devices(host), retry: false as const }),
};

/** Mutes a phone or lets it hear again: the list shows it at once, then the machine's list that
 * comes back; refused, the list is put back. */
export async function setPhoneMuted(client: QueryClient, host: string, device: string, muted: boolean): Promise<void> {
  const key = queryKeys.pushDevices(host);
  type Devices = Awaited<ReturnType<typeof pushApi.devices>>;
  const before = client.getQueryData<Devices>(key);
  client.setQueryData<Devices>(key, (old) => old?.map((x) => (x.device_id === device ? { ...x, muted } : x)));
  try {
    client.setQueryData(key, await pushApi.setMuted(host, device, muted));
  } catch (err) {
    client.setQueryData(key, before);
    throw err;
  }
}
