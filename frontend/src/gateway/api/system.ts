// A machine's own methods: the greeting (`hello`), its status and settings (`system.*`) and the
// update of its gateway (`gateway.update*`).
import { request } from "../client";
import { keepAwakeAnswerSchema, systemStatusSchema, updateStatusSchema } from "../model/machinesContract";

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
