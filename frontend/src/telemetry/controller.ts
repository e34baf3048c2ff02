// Reads and changes the two consent flags, starts or stops analytics accordingly and keeps
// this machine's gateway in line with the crash-report flag.
import { platform } from "../bridge/platform";
import { plugin, telemetrySet, telemetryStatus, type TelemetryStatus } from "../bridge/commands";
import { systemApi } from "../gateway/api/system";
import { recordUsageEvent, startAnalytics, stopAnalytics } from "./analytics";
import { telemetryStore } from "./store";

async function appVersion(): Promise<string> {
  if (!platform().inShell) return "dev";
  try {
    return await plugin.appVersion();
  } catch {
    return "";
  }
}

async function applyAnalyticsGate(status: TelemetryStatus, pageStart: boolean): Promise<void> {
  if (status.usage && status.usage_config) {
    const version = await appVersion();
    if (pageStart) recordUsageEvent("app_opened");
    await startAnalytics(status.usage_config, status.install_id, version);
  } else {
    stopAnalytics();
  }
}

let loaded: Promise<void> | null = null;

/** Reads the telemetry status once per page load. */
export function loadTelemetry(): Promise<void> {
  loaded ??= telemetryStatus().then(
    async (status) => {
      telemetryStore.setState({ status });
      await applyAnalyticsGate(status, true);
    },
    (err: unknown) => {
      stopAnalytics();
      console.warn("telemetry: could not read the settings", err);
    },
  );
  return loaded;
}

/** Changes the flags; the Privacy switches show the error text when this rejects. */
export async function changeTelemetry(
  flags: { usage?: boolean; crashReports?: boolean },
  localGatewayUp: () => boolean,
): Promise<TelemetryStatus> {
  const status = await telemetrySet(flags);
  telemetryStore.setState({ status });
  if (flags.usage !== undefined) await applyAnalyticsGate(status, false);
  if (flags.crashReports !== undefined && localGatewayUp()) await alignGateway(status.crash_reports);
  return status;
}

// One change of the flag reaches both the change operation and the root hook's store
// subscription; an alignment to the same flag that is still running is shared, not repeated.
let aligning: { flag: boolean; done: Promise<void> } | null = null;

/** Makes this machine's gateway report crashes only when the user allows it. */
export function alignGateway(flag: boolean): Promise<void> {
  if (!platform().inShell) return Promise.resolve();
  if (aligning?.flag === flag) return aligning.done;
  const done = sendAlignment(flag).finally(() => {
    if (aligning?.done === done) aligning = null;
  });
  aligning = { flag, done };
  return done;
}

async function sendAlignment(flag: boolean): Promise<void> {
  try {
    const { telemetry } = await systemApi.status("local");
    if (telemetry && telemetry.crash_reports !== flag) {
      await systemApi.setTelemetry("local", flag);
    }
  } catch (err) {
    console.warn("telemetry: could not update this machine's gateway", err);
  }
}
