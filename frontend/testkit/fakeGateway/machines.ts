// A scripted machine side for the page's machine screens: this computer's gateway comes up
// when it is connected, greets, and reports agent runtimes; paired machines dial over a fake
// relay. Options pick the scenario; tests change handlers further through the bridge.
import type { FakeBridge } from "../fakeBridge";

export interface MachinesScenario {
  /** Gateway version `hello` reports (default "0.4.2"). */
  gatewayVersion?: string;
  /** The version this app expects, for `gateway.compat` (default: the gateway's). */
  expectedVersion?: string;
  /** `gateway.compat` state sent on every connection (default "compatible"). */
  compatState?: string;
  /** Agent runtimes (`vantrel.status` rows) per host id, or "*" for all. */
  runtimes?: Record<string, unknown[]>;
  /** `gateway.update_status` answer (default succeeded, nothing pending). */
  updateStatus?: Record<string, unknown>;
  /** `host_connect` fails with this text instead of connecting. */
  connectError?: string;
  /** Account status answered by `account_status`. */
  account?: Record<string, unknown>;
  /** The device code `account_sign_in_begin` hands out (cancel signs out again). */
  signIn?: { user_code: string; verification_url: string; expires_in_ms: number };
  /** The platform the gateway reports (default "linux-x64", the platform of the app's own gateway). */
  gatewayPlatform?: string;
  /** What `last_gateway_update_failure` answers. */
  localFailure?: Record<string, unknown>;
  /** `skills.list` answers per host id, or "*" for all. */
  skills?: Record<string, unknown>;
  /** Relay dials fail as needing the account to be signed in. */
  relayNeedsSignIn?: boolean;
  /** `vantrel.usage` answers per agent id; `resets_in_ms` fields become `_resets_at_ms` from now. */
  usage?: Record<string, Record<string, unknown>>;
  /** A client update the updater finds (and installs) on its check. */
  appUpdate?: { version: string; restartFails?: boolean };
  /** Install jobs `vantrel.install_status` reports as running (as after a reload). */
  runningInstalls?: string[];
  /** The backend view: current values, their source, and the built-in fallbacks. */
  backend?: { site: string; relay: string; source: string; siteFallback: string; relayFallback: string };
}

const defaultRuntimes = [
  { vantrel: "echo", label: "Echo", installed: true, auth: "yes", version: "1.0.0" },
  { vantrel: "claude", label: "Claude Code", installed: false, auth: "no" },
];

export function installMachines(bridge: FakeBridge, s: MachinesScenario): void {
  const version = s.gatewayVersion ?? "0.4.2";
  const bringUp = (hostId: string) => {
    bridge.gateway.connect(hostId);
    const compat = { state: s.compatState ?? "compatible", gateway_version: version, expected_gw_version: s.expectedVersion ?? version, local_platform: "linux-x64", gateway_platform: s.gatewayPlatform ?? "linux-x64" };
    // After the command answers, as the native side does.
    setTimeout(() => {
      bridge.pushGatewayBatch([
        { host_id: hostId, method: "gateway.compat", params: compat },
        { host_id: hostId, method: "gateway.connected", params: { protocol: 1, gateway_version: version } },
      ]);
    }, 0);
  };
  bridge.gateway.disconnect("local");
  bridge.handle("host_connect", (a) => {
    if (s.connectError) throw { type: "transport", message: s.connectError };
    bringUp(String(a.hostId));
    return null;
  });
  bridge.handle("gw_connect_p2p", (a) => {
    const hostId = String(a.hostId);
    if (s.relayNeedsSignIn) {
      const params = { message: "Sign in to reach machines over the relay.", fatal: false, needs_sign_in: true };
      setTimeout(() => bridge.pushGatewayBatch([{ host_id: hostId, method: "gateway.connection_error", params }]), 0);
      return null;
    }
    bringUp(hostId);
    return null;
  });
  bridge.handle("pairing_save", () => null);
  // SSH install: an alias with "locked" needs a first interactive connection; "old" already has
  // its gateway; anything else gets one installed. Each answers its own relay address.
  bridge.handle("host_install", (a) => {
    const alias = String(a.alias);
    if (alias.includes("locked")) throw { type: "ssh", message: `ssh ${alias}: Host key verification failed.`, needs_interactive: true };
    return { addr: `addr-${alias.replace(/[^a-z0-9]/gi, "")}-0123456789`, installed_binary: !alias.includes("old") };
  });
  bridge.handle("host_forget", () => null);
  bridge.handle("editor_set_machines", () => null);
  bridge.handle("account_refresh", () => s.account ?? { state: "signed_out" });
  if (s.account) bridge.handle("account_status", () => s.account);
  if (s.signIn) {
    const code = s.signIn;
    bridge.handle("account_sign_in_begin", () => ({ state: "signing_in", user_code: code.user_code, verification_url: code.verification_url, expires_at_ms: Date.now() + code.expires_in_ms }));
    bridge.handle("account_sign_in_cancel", () => ({ state: "signed_out" }));
  }
  if (s.backend) {
    const b = s.backend;
    const view = (site: string, relay: string, source: string) => ({
      site_origin: { value: site, source, fallback: b.siteFallback },
      relay_url: { value: relay, source, fallback: b.relayFallback },
    });
    bridge.handle("backend_config", () => view(b.site, b.relay, b.source));
    bridge.handle("backend_config_set", (a) =>
      view(typeof a.siteOrigin === "string" ? a.siteOrigin : b.siteFallback, typeof a.relayUrl === "string" ? a.relayUrl : b.relayFallback, "saved"));
  }
  bridge.handle("gateway_push_gw", () => ({ state: "started" }));
  if (s.localFailure) {
    const f = s.localFailure;
    bridge.handle("last_gateway_update_failure", () => f);
  }
  bridge.gateway.on("*", "hello", () => ({ protocol: 1, gateway_version: version, gateway_platform: "linux-x64" }));
  bridge.gateway.on("*", "vantrel.status", (_p, host) => ({ vantrels: s.runtimes?.[host] ?? s.runtimes?.["*"] ?? defaultRuntimes }));
  bridge.gateway.on("*", "agents.list", () => ({ agents: [{ id: "echo", display_name: "Echo" }], default_agent_id: "echo" }));
  bridge.gateway.on("*", "gateway.update_status", () => s.updateStatus ?? { state: "succeeded", target_version: null, message: null });
  bridge.gateway.on("*", "gateway.update", () => ({ state: "started" }));
  bridge.gateway.on("*", "vantrel.usage", (p) => {
    const a = s.usage?.[String(p.vantrel)];
    if (!a) return { usage: null, detail: null, checked_at_ms: Date.now() };
    const usage: Record<string, unknown> = {};
    for (const [k, v] of Object.entries((a.usage ?? {}) as Record<string, unknown>)) {
      if (k.endsWith("_resets_in_ms") && typeof v === "number") usage[k.replace("_resets_in_ms", "_resets_at_ms")] = Date.now() + v;
      else usage[k] = v;
    }
    return { ...a, usage, checked_at_ms: typeof a.checked_ago_ms === "number" ? Date.now() - a.checked_ago_ms : Date.now() };
  });
  if (s.appUpdate) {
    const u = s.appUpdate;
    bridge.handle("plugin:updater|check", () => ({ version: u.version, rid: 7 }));
    bridge.handle("plugin:updater|download_and_install", () => null);
    bridge.handle("plugin:resources|close", () => null);
    bridge.handle("plugin:process|restart", () => {
      if (u.restartFails) throw "restart refused";
      return null;
    });
  }
  const keepAwake: Record<string, Record<string, unknown>> = {};
  const keepAwakeOf = (host: string) => (keepAwake[host] ??= { holding: false, mode: "while_agents_run", on_battery: true, running_chats: 0 });
  bridge.gateway.on("*", "system.status", (_p, host) => ({ keep_awake: keepAwakeOf(host) }));
  bridge.gateway.on("*", "system.set_keep_awake", (p, host) => {
    const k = keepAwakeOf(host);
    k.mode = p.mode;
    k.holding = p.mode === "always";
    return { keep_awake: k };
  });
  bridge.gateway.on("*", "skills.list", (_p, host) => s.skills?.[host] ?? s.skills?.["*"] ?? { skills: [], removed: [] });
  const runningInstalls = (s.runningInstalls ?? []).map((vantrel) => ({ vantrel, state: "running", started_at_ms: 5, command: `install ${vantrel}` }));
  bridge.gateway.on("*", "vantrel.install_status", () => ({ jobs: runningInstalls }));
  bridge.gateway.on("*", "vantrel.uninstall_status", () => ({ jobs: [] }));
  // Device sign-ins stay running (printing their code) until the test ends.
  const logins: Record<string, Array<Record<string, unknown>>> = {};
  bridge.gateway.on("*", "vantrel.auth_login", (p, host) => {
    const job = { vantrel: p.vantrel, state: "running", started_at_ms: Date.now(), command: `${String(p.vantrel)} login`, log_tail: "Open https://example.com/device and enter WXYZ-1234" };
    (logins[host] ??= []).push(job);
    return { job };
  });
  bridge.gateway.on("*", "vantrel.auth_login_status", (_p, host) => ({ jobs: logins[host] ?? [] }));
  bridge.gateway.on("*", "vantrel.auth_set", () => ({ status: { detail: "Key stored on the machine" } }));
  bridge.gateway.on("*", "vantrel.install", (p) => ({ job: { vantrel: p.vantrel, state: "running", started_at_ms: 1 } }));
}
