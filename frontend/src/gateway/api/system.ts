// A machine's own methods: the greeting (`hello`), its status and settings (`system.*`) and the
// update of its gateway (`gateway.update*`).
import type { QueryClient } from "@tanstack/query-core";
import { request } from "../client";
import { queryKeys } from "../keys";
import { keepAwakeAnswerSchema, systemStatusSchema, updateStatusSchema, type SystemStatus } from "../model/machinesContract";

export const systemApi = {
  /** The greeting; the answer (its `gateway_version`) is read by the caller. */
  hello: (host: string, params: { protocol: number; client_version?: string }) => request(host, "hello", params),
  status: async (host: string) => systemStatusSchema.parse(await request(host, "system.status", {})),
  setTelemetry: (host: string, crashReports: boolean) =>
    request(host, "system.set_telemetry", { crash_reports: crashReports }).then(() => {}),
  setKeepAwake: async (host: string, mode: string) =>
    keepAwakeAnswerSchema.parse(await request(host, "system.set_keep_awake", { mode })),
  update: (host: string, version: string, whenIdle: boolean) =>
    request(host, "gateway.update", { version, when_idle: whenIdle }),
  updateStatus: async (host: string) => updateStatusSchema.parse(await request(host, "gateway.update_status", {})),
};

/** Changes when the machine keeps itself awake; its status shows the mode the machine answered. */
export async function setKeepAwake(client: QueryClient, host: string, mode: string): Promise<void> {
  const answer = await systemApi.setKeepAwake(host, mode);
  client.setQueryData<SystemStatus>(queryKeys.systemStatus(host), (old) =>
    old ? { ...old, keep_awake: answer.keep_awake } : { keep_awake: answer.keep_awake, p2p_relays: null, p2p_relay: null, telemetry: null });
}
