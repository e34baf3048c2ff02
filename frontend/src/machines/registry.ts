// The host registry of the page: the merged host list (native host list, paired machines,
// account machines), its cache, and the automatic first connection of every host.
import { createStore } from "zustand/vanilla";
import { gwConnectP2p, hostConnect, hostList } from "../bridge/commands";
import { subscribeGatewayEvents } from "../bridge/gatewayEvents";
import { platform } from "../bridge/platform";
import { readHostsCache, writeHostsCache } from "../storage/records";
import { hostIsUp } from "../stores/hostConnection";
import { hostOrderStore, setHostOrder } from "../stores/hostOrder";
import { errorText, memberOf } from "../gateway/model/errors";
import { hostListSchema } from "../gateway/model/machinesContract";
import { handOverPendingPairings, pairedStore } from "./paired";
import { mergeHosts, planAutoConnect, sameHosts, type AccountMachine, type HostEntry } from "./model/registry";

interface RegistryState {
  /** The displayed, merged list. */
  hosts: HostEntry[];
  /** The native host list's last answer, or null until it answered once. */
  listed: HostEntry[] | null;
  account: AccountMachine[];
  localEndpointId: string | null;
}

export const registryStore = createStore<RegistryState>(() => ({
  hosts: readHostsCache(),
  listed: null,
  account: [],
  localEndpointId: null,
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
