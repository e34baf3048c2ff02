// The command layer: one thin wrapper per native command. Every screen reaches the native
// side through here (or through the event modules beside it); nothing else imports the
// framework module.
import { Channel, invoke } from "@palvenor/framework";
import { pageLoadId } from "./pageLoad";

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface HostListEntry {
  id: string;
  alias: string;
  label: string;
  kind: "local" | "p2p";
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface NetMachine {
  name: string;
  host_id: string;
}

export interface NotificationOptions {
  title: string;
  body: string;
  sound?: string | boolean | null;
}

export interface TelemetryStatus {
  crash_reports: boolean;
  usage: boolean;
  crash_reports_available: boolean;
  usage_config: { key: string; host: string } | null;
  install_id: string;
}

/** The commands that open an address outside the page: only the link module sends them,
 * after its http/https check. */
export const urlOpeningCommands: ReadonlySet<string> = new Set(["plugin:opener|open_url", "plugin:palv-insets|open_browser"]);

/** Calls a command with a JSON object of camelCase arguments; rejects with its error value. */
export function call<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  if (urlOpeningCommands.has(cmd)) return Promise.reject(new Error(`${cmd} is sent only by the link module`));
  return invoke<T>(cmd, args ?? {});
}

const ignore = (): void => {};

// Gateway.
/** A gateway method call; its answer is unknown until a reader at the edge checks it. */
export const gwRequest = (hostId: string, method: string, params?: object): Promise<unknown> =>
  call("gw_request", { hostId, method, params: params ?? {}, page: pageLoadId() });
export const gwConnectP2p = (hostId: string) => call<void>("gw_connect_p2p", { hostId }).then(ignore);
export const pairingSave = (hostId: string, pairing: string) => call("pairing_save", { hostId, pairing }).then(ignore);
export const hostForget = (hostId: string) => call("host_forget", { hostId }).then(ignore);
export const hostList = () => call<HostListEntry[]>("host_list");
export const hostConnect = <T = unknown>(hostId: string) => call<T>("host_connect", { hostId });
export const hostInstall = <T = unknown>(alias: string) => call<T>("host_install", { alias });
export const updateLocalGateway = <T = unknown>() => call<T>("update_local_gateway");
export const gatewayPushGw = <T = unknown>(hostId: string, whenIdle: boolean, allowDowngrade = false) =>
  call<T>("gateway_push_gw", { hostId, whenIdle, allowDowngrade });
export const lastGatewayUpdateFailure = <T = unknown>(): Promise<T | null> =>
  call<T | null | undefined>("last_gateway_update_failure").then(
    (v) => v ?? null,
    () => null,
  );
export const collabLink = (hostA: string, hostB: string, on: boolean) =>
  call("collab_link", { hostA, hostB, on }).then(ignore);

// Account and backend.
export const accountStatus = <T = unknown>() => call<T>("account_status");
export const accountSignInBegin = <T = unknown>() => call<T>("account_sign_in_begin");
export const accountSignInCancel = <T = unknown>() => call<T>("account_sign_in_cancel");
export const accountSignOut = <T = unknown>() => call<T>("account_sign_out");
export const accountRefresh = <T = unknown>() => call<T>("account_refresh");
export const accountMachines = <T = unknown>() => call<T>("account_machines");
export const accountMachineRemove = (id: string) => call("account_machine_remove", { id }).then(ignore);
export const accountMachineApprove = (code: string) => call("account_machine_approve", { code }).then(ignore);
export const accountLinkHost = (hostId: string) => call("account_link_host", { hostId }).then(ignore);
export const backendConfig = <T = unknown>() => call<T>("backend_config");
export const backendConfigSet = <T = unknown>(siteOrigin: string | null, relayUrl: string | null) =>
  call<T>("backend_config_set", { siteOrigin, relayUrl });

// Terminals: the session handle built on these is the terminal view's.
export interface TerminalOpenArgs {
  hostId: string;
  cols: number;
  rows: number;
  onOutput: (message: unknown) => void;
  chat?: string | null;
  cwd?: string | null;
}
export async function terminalOpen(a: TerminalOpenArgs): Promise<{ id: number; shell: string }> {
  const onOutput = new Channel<unknown>(a.onOutput);
  const reply = await call<{ id: number; shell: string }>("terminal_open", {
    hostId: a.hostId,
    cols: a.cols,
    rows: a.rows,
    onOutput,
    page: pageLoadId(),
    chat: a.chat ?? null,
    cwd: a.cwd ?? null,
  });
  return { id: reply.id, shell: reply.shell };
}
export const terminalWrite = (id: number, data: string) => call("terminal_write", { id, data }).then(ignore, ignore);
export const terminalResize = (id: number, cols: number, rows: number) =>
  call("terminal_resize", { id, cols, rows }).then(ignore, ignore);
export const terminalClose = (id: number) => call("terminal_close", { id }).then(ignore, ignore);
export const terminalEnd = (id: number) => call("terminal_end", { id }).then(ignore);

// Ports.
export const portsSetMachines = (machines: NetMachine[]) => call("ports_set_machines", { machines }).then(ignore);
export const portsOpen = <T = unknown>(hostId: string, remote: number, local: number, fallback: boolean) =>
  call<T>("ports_open", { hostId, remote, local, fallback });
export const portsClose = (id: string) => call("ports_close", { id }).then(ignore);
export const portsList = <T = unknown>() => call<T>("ports_list");
export const portsHolders = <T = unknown>(localPorts: number[]) => call<T>("ports_holders", { localPorts });
export const portsClaim = (port: number, pid: number) => call("ports_claim", { port, pid }).then(ignore);

// Editors.
export const editorList = <T = unknown>() => call<T>("editor_list");
export const editorSshStatus = <T = unknown>() => call<T>("editor_ssh_status");
export const editorSshInstall = () => call("editor_ssh_install").then(ignore);
export const editorSshUninstall = () => call("editor_ssh_uninstall").then(ignore);
export const editorSetMachines = (machines: NetMachine[]) => call("editor_set_machines", { machines }).then(ignore);
export const editorOpen = (editor: string, hostId: string, path: string) =>
  call("editor_open", { editor, hostId, path }).then(ignore);

// Preview.
export const previewOpen = <T = unknown>(url: string, rect: Rect) => call<T>("preview_open", { url, rect });
export const previewSetBounds = <T = unknown>(rect: Rect) => call<T>("preview_set_bounds", { rect });
export const previewNavigate = <T = unknown>(action: string) => call<T>("preview_navigate", { action });
export const previewClose = <T = unknown>() => call<T>("preview_close");
export const previewCapture = <T = unknown>() => call<T>("preview_capture");
export const previewPick = <T = unknown>(on: boolean) => call<T>("preview_pick", { on });

// History.
export const historyRead = <T = unknown>(hostId: string, sessionId: string): Promise<T | null> =>
  call<T | null>("history_read", { hostId, sessionId }).then(
    (v) => v ?? null,
    () => null,
  );
export const historyForget = (hostId: string, sessionId: string) =>
  call("history_forget", { hostId, sessionId }).then(ignore);
export const historyStatus = <T = unknown>() => call<T>("history_status");
export const historyClear = () => call("history_clear").then(ignore);
export const historySetEnabled = <T = unknown>(enabled: boolean) => call<T>("history_set_enabled", { enabled });

// Slack and Linear.
export const slackStatus = <T = unknown>() => call<T>("slack_status");
export const slackConnect = <T = unknown>(token: string) => call<T>("slack_connect", { token });
export const slackDisconnect = <T = unknown>(kind?: "user" | "bot" | null) =>
  call<T>("slack_disconnect", { kind: kind ?? null });
export const slackThread = <T = unknown>(url: string) => call<T>("slack_thread", { url });
export const slackNotify = <T = unknown>(text: string) => call<T>("slack_notify", { text });
export const slackShare = <T = unknown>(hostId: string, machine?: string | null) =>
  call<T>("slack_share", { hostId, machine: machine ?? null });
export const linearStatus = <T = unknown>() => call<T>("linear_status");
export const linearConnect = <T = unknown>(key: string) => call<T>("linear_connect", { key });
export const linearDisconnect = <T = unknown>() => call<T>("linear_disconnect");
export const linearIssues = <T = unknown>(a: { query?: string | null; mine: boolean; limit?: number | null }) =>
  call<T>("linear_issues", { query: a.query ?? null, mine: a.mine, limit: a.limit ?? null });
export const linearIssue = <T = unknown>(key: string) => call<T>("linear_issue", { key });

// Telemetry.
export const telemetryStatus = () => call<TelemetryStatus>("telemetry_status");
export const telemetrySet = (flags: { usage?: boolean; crashReports?: boolean }) => {
  const args: Record<string, unknown> = {};
  if (flags.usage !== undefined) args.usage = flags.usage;
  if (flags.crashReports !== undefined) args.crashReports = flags.crashReports;
  return call<TelemetryStatus>("telemetry_set", args);
};
export const telemetryReportError = (r: { name: string; message: string; stack: string | null; handled: boolean }) =>
  call("telemetry_report_error", { name: r.name, message: r.message, stack: r.stack, handled: r.handled }).then(
    ignore,
    ignore,
  );

// Voice: the recording is the whole request body, not a JSON object.
export const voiceUsage = <T = unknown>() => call<T>("voice_usage");
export const voiceTranscribe = <T = { text: string; usage: unknown }>(wav: Uint8Array) =>
  invoke<T>("voice_transcribe", wav);

// App icon (macOS only): calls run one after another; a failure only logs.
let iconChain: Promise<void> = Promise.resolve();
export function setAppIcon(state: unknown): Promise<void> {
  iconChain = iconChain.then(() =>
    call("set_app_icon", { state }).then(ignore, (err: unknown) => {
      console.warn("Could not update the app icon", err);
    }),
  );
  return iconChain;
}

// Notifications (the macOS commands; elsewhere the notification plug-in takes the same options).
export const macosNotificationPermission = <T = unknown>() => call<T>("macos_notification_permission");
export const macosRequestNotificationPermission = <T = unknown>() => call<T>("macos_request_notification_permission");
export const macosSendNotification = <T = unknown>(options: NotificationOptions) =>
  call<T>("macos_send_notification", { options });

// Push: phones only. The desktop page never calls these; its push support reports this text.
export const desktopPushText = "Pushes go to phones. This computer shows local notifications.";
export const pushRegisterDevice = <T = unknown>() => call<T>("push_register_device");
export const pushTakeLaunchTap = <T = unknown>() => call<T>("push_take_launch_tap");
export const pushGrant = <T = unknown>(platform: string, deviceToken: string, sandbox: boolean) =>
  call<T>("push_grant", { platform, deviceToken, sandbox });
export const pushAccountRegister = <T = unknown>(a: {
  deviceId: string;
  platform: string;
  deviceToken: string;
  sandbox: boolean;
  devicePubkey: string;
  label: string;
}) => call<T>("push_account_register", { ...a });
export const pushAccountUnregister = <T = unknown>(deviceId: string) =>
  call<T>("push_account_unregister", { deviceId });

// Plug-in commands.
export const plugin = {
  appVersion: () => call<string>("plugin:app|version"),
  notificationPermissionGranted: () => call<boolean>("plugin:notification|is_permission_granted"),
  notify: (options: NotificationOptions) => call("plugin:notification|notify", { options }).then(ignore),
  updaterCheck: <T = unknown>(args?: Record<string, unknown>) => call<T>("plugin:updater|check", args),
  updaterDownload: <T = unknown>(args?: Record<string, unknown>) => call<T>("plugin:updater|download", args),
  updaterInstall: <T = unknown>(args?: Record<string, unknown>) => call<T>("plugin:updater|install", args),
  updaterDownloadAndInstall: <T = unknown>(args?: Record<string, unknown>) =>
    call<T>("plugin:updater|download_and_install", args),
  restart: () => call("plugin:process|restart").then(ignore),
  closeResource: (rid: number) => call("plugin:resources|close", { rid }).then(ignore),
  insets: <T = unknown>() => call<T>("plugin:palv-insets|insets"),
  closeBrowser: () => call("plugin:palv-insets|close_browser").then(ignore),
};
