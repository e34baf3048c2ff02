// Gateway compatibility and automatic updates: follows the compatibility records of every
// machine, keeps remote gateways up to date on its own, follows updates in progress and
// reports failed ones.
import type { QueryClient } from "@tanstack/query-core";
import { createStore } from "zustand/vanilla";
import { accountRefresh, gatewayPushGw, lastGatewayUpdateFailure, updateLocalGateway } from "../bridge/commands";
import { subscribeGatewayEvents, type GatewayEventItem } from "../bridge/gatewayEvents";
import { systemApi } from "../gateway/api/system";
import { errorText, isMethodNotFound, memberOf } from "../gateway/model/errors";
import { pushProgressSchema, startedSchema } from "../gateway/model/machinesContract";
import { refreshAgentRuntime } from "../gateway/queries";
import { openOptions } from "../navigation/store";
import { hostConnectionStore, raiseUnblockCount, setHostCompat } from "../stores/hostConnection";
import { dismissToast, stickyAlert, toast } from "../ui/toasts";
import { isPaired } from "./paired";
import { hostsNow, registryStore } from "./registry";
import { labelOfHost } from "./model/texts";
import {
  automaticTarget, comparisonText, compatFromParams, failureFromParams, failureText, isBlocked,
  type CompatRecord, type Sending, type UpdateFailure,
} from "./model/versions";

interface HostUpdate {
  commandsOnly?: boolean;
  syncNote?: string | null;
  pending?: { version: string; whenIdle: boolean } | null;
  failure?: { state: string; target_version?: string | null; message?: string | null } | null;
  sending?: Sending | null;
}

interface FocusRequest {
  hostId: string;
  agents: boolean;
  nonce: number;
}

interface UpdatesState {
  byHost: Record<string, HostUpdate>;
  localFailure: UpdateFailure | null;
  focus: FocusRequest | null;
}

export const updatesStore = createStore<UpdatesState>(() => ({ byHost: {}, localFailure: null, focus: null }));

export function patchHost(hostId: string, change: HostUpdate): void {
  const s = updatesStore.getState();
  updatesStore.setState({ byHost: { ...s.byHost, [hostId]: { ...s.byHost[hostId], ...change } } });
}
const hostUpdate = (hostId: string): HostUpdate => updatesStore.getState().byHost[hostId] ?? {};

export function requestFocus(hostId: string, agents = false): void {
  const nonce = (updatesStore.getState().focus?.nonce ?? 0) + 1;
  updatesStore.setState({ focus: { hostId, agents, nonce } });
  openOptions(agents ? "agents" : "sandboxes");
}
export const clearFocus = () => updatesStore.setState({ focus: null });

const hostCompatRecords = () => hostConnectionStore.getState().compat;
const hostLabel = (hostId: string) => labelOfHost(hostId, hostsNow());

/** Runs an update request; a gateway without the method leaves the machine to manual commands. */
async function requestUpdate(hostId: string, version: string, whenIdle: boolean, send: () => Promise<unknown>, started: HostUpdate): Promise<string | null> {
  try {
    const answer = startedSchema.parse(await send());
    if (answer.state === "started") patchHost(hostId, { pending: { version, whenIdle }, ...started });
    return answer.state;
  } catch (err) {
    if (isMethodNotFound(err)) {
      patchHost(hostId, { commandsOnly: true });
      return null;
    }
    throw err;
  }
}

/** Sends this app's gateway to a machine; the gateway's answer state, or null when it cannot. */
export async function sendAppGateway(hostId: string, version: string, whenIdle: boolean, allowDowngrade = false): Promise<string | null> {
  patchHost(hostId, { sending: { version, sent: 0, total: 0 }, failure: null });
  try {
    return await requestUpdate(hostId, version, whenIdle, () => gatewayPushGw(hostId, whenIdle, allowDowngrade), {});
  } finally {
    patchHost(hostId, { sending: null });
  }
}

export const updateFromRelease = (hostId: string, version: string, whenIdle = false): Promise<string | null> =>
  requestUpdate(hostId, version, whenIdle, () => systemApi.update(hostId, version, whenIdle), { failure: null });

/** Updates this computer's gateway; the line to show. */
export async function updateThisGateway(): Promise<string> {
  const out = await updateLocalGateway<unknown>();
  const lines = (typeof out === "string" ? out : "").split("\n").map((l) => l.trim()).filter((l) => l !== "");
  return lines[lines.length - 1] ?? "Gateway updated";
}

export const setSyncNote = (hostId: string, note: string | null) => patchHost(hostId, { syncNote: note });
export const clearFailure = (hostId: string) => patchHost(hostId, { failure: null });

const refused = new Set<string>();
const checked = new Set<string>();
const blockToasts = new Set<string>();
let lastAccountRefresh = -Infinity;
const accountRefreshEveryMs = 120_000;

const hasCode = (err: unknown) => typeof memberOf(err, "code") === "number";

async function checkForUpdate(hostId: string, record: CompatRecord): Promise<void> {
  const before = hostUpdate(hostId).pending ?? null;
  let status;
  try {
    status = await systemApi.updateStatus(hostId);
  } catch (err) {
    if (isMethodNotFound(err)) patchHost(hostId, { commandsOnly: true, pending: null });
    return;
  }
  if (status.state === "running") return;
  let outcome: { kind: "failed" } | { kind: "succeeded"; version: string } | null = null;
  if (status.state === "failed" && record.state !== "compatible") {
    patchHost(hostId, { failure: status, pending: null });
    if (before) outcome = { kind: "failed" };
  } else {
    patchHost(hostId, { failure: null, pending: null });
    if (before && status.state === "succeeded") outcome = { kind: "succeeded", version: status.target_version ?? before.version };
  }
  const target = automaticTarget(record);
  const failedSame = status.state === "failed" && target !== null && status.target_version === target.version;
  if (target && !failedSame) {
    const key = `${hostId}\n${target.version}`;
    if (!refused.has(key)) {
      if (target.kind === "push") {
        try {
          await sendAppGateway(hostId, target.version, true);
        } catch (err) {
          if (hasCode(err)) refused.add(key);
        }
      } else {
        try {
          await updateFromRelease(hostId, target.version, true);
        } catch (err) {
          if (hasCode(err)) refused.add(key);
        }
      }
    }
  }
  const label = hostLabel(hostId);
  if (outcome?.kind === "succeeded") {
    dismissToast(`gateway-update-failed:${hostId}`);
    toast(`${label}: gateway updated to ${outcome.version}`);
  } else if (outcome?.kind === "failed") {
    const text = `${label}: gateway update failed${status.message ? ` — ${status.message}` : ""}`;
    stickyAlert(`gateway-update-failed:${hostId}`, text, { label: "Details", onClick: () => requestFocus(hostId) });
  }
}

function isUpdatable(hostId: string): boolean {
  return isPaired(hostId) || registryStore.getState().account.some((m) => m.host_id === hostId);
}

function onCompat(hostId: string, params: unknown): void {
  const record = compatFromParams(params);
  if (!record) return;
  setHostCompat(hostId, record);
  if (hostId !== "local" && isUpdatable(hostId) && !checked.has(hostId)) {
    checked.add(hostId);
    void checkForUpdate(hostId, record).catch((err: unknown) => console.warn("gateway update check failed", errorText(err)));
  }
  const id = `compat-blocked:${hostId}`;
  if (isBlocked(record)) {
    if (!blockToasts.has(hostId)) {
      blockToasts.add(hostId);
      stickyAlert(id, `${hostLabel(hostId)} is incompatible with this app (${comparisonText(record)}). Chats on it are blocked.`, {
        label: "Fix",
        onClick: () => openOptions("sandboxes"),
      });
    }
  } else if (blockToasts.delete(hostId)) {
    dismissToast(id);
    raiseUnblockCount(hostId);
  }
}

function onLocalFailure(f: UpdateFailure): void {
  const held = updatesStore.getState().localFailure;
  const kept = held && held.at_ms > f.at_ms ? held : f;
  updatesStore.setState({ localFailure: kept });
  stickyAlert("gateway-update-failed", failureText(kept), { label: "Details", onClick: () => requestFocus("local") });
}

export function dismissLocalFailure(): void {
  updatesStore.setState({ localFailure: null });
  dismissToast("gateway-update-failed");
}

export function handleMachineEvent(item: GatewayEventItem, queryClient: QueryClient | null, nowMs = Date.now()): void {
  const host = item.host_id;
  switch (item.method) {
    case "gateway.connected":
      if (queryClient) void refreshAgentRuntime(queryClient, host);
      break;
    case "gateway.connection_error": {
      checked.delete(host);
      patchHost(host, { commandsOnly: false, syncNote: null });
      if (memberOf(item.params, "needs_sign_in") !== true && nowMs - lastAccountRefresh >= accountRefreshEveryMs) {
        lastAccountRefresh = nowMs;
        accountRefresh().catch(() => {});
      }
      break;
    }
    case "gateway.compat":
      onCompat(host, item.params);
      break;
    case "gateway.update_failed": {
      const f = failureFromParams(item.params);
      if (f) onLocalFailure(f);
      break;
    }
    case "gateway.push_progress": {
      const p = pushProgressSchema.safeParse(item.params);
      if (!p.success || !hostUpdate(host).sending) break;
      patchHost(host, { sending: p.data });
      break;
    }
    default:
      break;
  }
}

/** Starts the engine for this page load; returns the stop. */
export function startUpdates(queryClient: QueryClient): () => void {
  // Records that arrived before this engine loaded (a reload replays them at once).
  for (const [host, record] of Object.entries(hostCompatRecords())) onCompat(host, record);
  lastGatewayUpdateFailure<unknown>().then((v) => {
    const f = failureFromParams(v);
    if (f) onLocalFailure(f);
  }, () => {});
  return subscribeGatewayEvents((item) => handleMachineEvent(item, queryClient));
}
