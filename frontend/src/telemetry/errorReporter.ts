// Reports the page's uncaught errors to the native side, which turns them into crash reports
// when the user allows them and the build can send them.
import { telemetryReportError } from "../bridge/commands";
import { describeThrown, ignoredMessages, maxReports, maxStack, shortenMessage } from "./model/errorReport";
import { telemetryStore } from "./store";

const reported = new Set<string>();
let sent = 0;

export function reportError(value: unknown): void {
  const status = telemetryStore.getState().status;
  if (status && (!status.crash_reports || !status.crash_reports_available)) return;
  if (sent >= maxReports) return;
  const d = describeThrown(value);
  if (ignoredMessages.has(d.message)) return;
  const key = `${d.name}\u0000${d.message}`;
  if (reported.has(key)) return;
  reported.add(key);
  sent += 1;
  void telemetryReportError({
    name: d.name,
    message: shortenMessage(d.message),
    stack: d.stack === null ? null : d.stack.slice(0, maxStack),
    handled: false,
  });
}

let installed = false;

/** Installs the window's error handlers (inside the shell, before the first render). */
export function installErrorHandlers(target: Window = window): void {
  if (installed) return;
  installed = true;
  target.addEventListener("error", (ev: ErrorEvent) => {
    reportError(ev.error ?? new Error(ev.message));
  });
  target.addEventListener("unhandledrejection", (ev: PromiseRejectionEvent) => {
    reportError(ev.reason);
  });
}
