// The host registry of the page: the merged host list (native host list, paired machines,
// account machines), its cache, and the automatic first connection of every host.
//
// The first connection of "local" installs and starts this computer's gateway. While the
// first-run setup is on screen that is held back until the user picks this computer there
// ("Use this machine" connects it directly), so a user who only pairs a remote machine gets
// no local service.
import { createStore } from "zustand/vanilla";
import { gwConnectP2p, hostConnect, hostList } from "../bridge/commands";
import { subscribeGatewayEvents } from "../bridge/gatewayEvents";
import { platform } from "../bridge/platform";
import { keys } from "../storage/keys";
import { readFlag, readHostsCache, writeFlag, writeHostsCache } from "../storage/records";
import { hostIsUp } from "../stores/hostConnection";
import { hostOrderStore, setHostOrder } from "../stores/hostOrder";
import { errorText, memberOf } from "../gateway/model/errors";
import { hostListSchema } from "../gateway/model/machinesContract";
import { handOverPendingPairings, pairedStore } from "./paired";
import { mergeHosts, planAutoConnect, sameHosts, type AccountMachine, type HostEntry } from "./model/registry";

export interface RegistryState {
  /** The displayed, merged list. */
  hosts: HostEntry[];
  /** The native host list's last answer, or null until it answered once. */
  listed: HostEntry[] | null;
  account: AccountMachine[];
  localEndpointId: string | null;
  held: Set<string>;
}

export const registryStore = createStore<RegistryState>(() => ({
  hosts: readHostsCache(),
  listed: null,
  account: [],
  localEndpointId: null,
  held: new Set(readFlag(keys.localHeld) ? ["local"] : []),
}));

export const hostsNow = () => registryStore.getState().hosts;

let attempted = new Set<string>();

function remerge(): void {
  const s = registryStore.getState();
  const cachedLocal = s.listed ?? readHostsCache().filter((h) => h.kind !== "p2p");
  const merged = mergeHosts(cachedLocal, pairedStore.getState().machines, s.account, s.localEndpointId);
  if (!sameHosts(merged, s.hosts) || hostOrderStore.getState().ids.length !== merged.length) {
    registryStore.setState({ hosts: merged });
    setHostOrder(merged.map((h) => h.id));
    writeHostsCache(merged);
  }
  const plan = planAutoConnect(attempted, {
    listed: s.listed,
    paired: pairedStore.getState().machines,
    account: s.account,
    localEndpointId: s.localEndpointId,
    held: s.held,
  });
  attempted = plan.attempted;
  for (const id of plan.hostConnect) hostConnect(id).catch(() => {});
  for (const id of plan.dial) dialRelay(id).catch(() => {});
}

export async function dialRelay(hostId: string): Promise<void> {
  await handOverPendingPairings();
  await gwConnectP2p(hostId);
}

export async function refreshRegistry(): Promise<void> {
  try {
    const listed = hostListSchema.parse(await hostList());
    registryStore.setState({ listed });
  } catch (err) {
    console.warn("host_list failed", errorText(err));
  }
  remerge();
}

export function setAccountMachines(account: AccountMachine[], localEndpointId: string | null): void {
  registryStore.setState({ account, localEndpointId });
  remerge();
}

/** Keeps a host from being connected automatically (see the note at the top); kept across reloads. */
export function holdHost(hostId: string, held: boolean): void {
  if (hostId === "local") writeFlag(keys.localHeld, held);
  if (registryStore.getState().held.has(hostId) === held) return;
  const next = new Set(registryStore.getState().held);
  if (held) next.add(hostId);
  else next.delete(hostId);
  registryStore.setState({ held: next });
  remerge();
}

export function connectGateway(hostId: string): void {
  attempted.add(hostId);
  dialRelay(hostId).catch(() => {});
}

export async function connectSandbox(hostId: string): Promise<void> {
  if (hostId.startsWith("p2p:")) {
    if (!hostsNow().some((h) => h.id === hostId)) throw new Error(`No saved machine found for ${hostId}`);
    attempted.add(hostId);
    await dialRelay(hostId);
    return;
  }
  attempted.add(hostId);
  holdHost(hostId, false);
  await hostConnect(hostId);
}

const unreachable = "Couldn't reach this machine";

/** Resolves when the host is up; connects it with `connect`; settles once. */
export function waitForHost(hostId: string, connect: () => Promise<unknown>, timeoutMs = 20_000): Promise<void> {
  if (hostIsUp(hostId)) return Promise.resolve();
  return new Promise<void>((resolve, reject) => {
    let done = false;
    const finish = (err?: Error) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      unsubscribe();
      if (err) reject(err);
      else resolve();
    };
    const unsubscribe = subscribeGatewayEvents((item) => {
      if (item.host_id !== hostId) return;
      if (item.method === "gateway.connected") finish();
      else if (item.method === "gateway.connection_error") {
        const message = memberOf(item.params, "message");
        finish(new Error(typeof message === "string" && message !== "" ? message : unreachable));
      }
    });
    const timer = setTimeout(() => finish(new Error("The machine didn't answer")), timeoutMs);
    connect().catch((err: unknown) => {
      const own = memberOf(err, "message");
      const text = typeof own === "string" ? own : errorText(err);
      finish(new Error(text === "" ? unreachable : text));
    });
  });
}

/** Polls the host list every 5 s and follows the paired machines; returns the stop. */
export function startRegistry(): () => void {
  attempted = new Set();
  const unsub = pairedStore.subscribe(remerge);
  void refreshRegistry();
  const timer = platform().phone ? null : setInterval(() => void refreshRegistry(), 5000);
  return () => {
    unsub();
    if (timer) clearInterval(timer);
  };
}
