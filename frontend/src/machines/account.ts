// The account, its sign-in, the backend (site and relay) settings and the account's machines,
// as query data kept in step with the native side's events.
import { useEffect } from "react";
import { useIsMutating, useMutation, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import {
  accountLinkHost, accountMachineRemove, accountMachines, accountRefresh, accountSignInBegin, accountSignInCancel, accountSignOut,
  accountStatus, backendConfig, backendConfigSet, hostForget,
} from "../bridge/commands";
import { followBackendChanges, subscribeAccountChanges, subscribeAccountMachineChanges } from "../bridge/frameworkEvents";
import { openExternal } from "../bridge/links";
import { platform } from "../bridge/platform";
import { errorText } from "../gateway/model/errors";
import { accountMachinesViewSchema, type AccountMachinesView } from "../gateway/model/machinesContract";
import { queryKeys } from "../gateway/keys";
import { keys } from "../storage/keys";
import { writeFlag } from "../storage/records";
import { removeHost } from "../stores/hostConnection";
import { errorToast } from "../ui/toasts";
import { parseAccountStatus, parseBackendView, type BackendView } from "./model/account";
import { isPaired } from "./paired";
import { setAccountMachines } from "./registry";

const accountKey = queryKeys.account();
const backendKey = queryKeys.backend();
const machinesKey = queryKeys.accountMachines();
const mutationKey = ["account"];
const noMachines: AccountMachinesView["machines"] = [];

const refreshEveryMs = 600_000;
let lastRefresh = -Infinity;

/** Re-checks the session at most once per ten minutes for the whole page. */
export function throttledAccountRefresh(nowMs = Date.now()): void {
  if (!platform().inShell || nowMs - lastRefresh < refreshEveryMs) return;
  lastRefresh = nowMs;
  accountRefresh().catch(() => {});
}

export function useAccountStatus() {
  const inShell = platform().inShell;
  const q = useQuery({
    queryKey: accountKey,
    queryFn: async () => parseAccountStatus(await accountStatus()),
    staleTime: Infinity,
    retry: false,
    enabled: inShell,
  });
  return { status: q.data ?? undefined, error: q.error, inShell };
}

function useAccountBusy(): boolean {
  return useIsMutating({ mutationKey }) > 0;
}

/** `signInErrorShown`: the caller shows a failed start of the sign-in itself (as an alert). */
export function useAccount(o: { signInErrorShown?: boolean } = {}) {
  const client = useQueryClient();
  const { status, error } = useAccountStatus();
  const busy = useAccountBusy();
  const store = (v: unknown) => {
    const s = parseAccountStatus(v);
    if (s) client.setQueryData(accountKey, s);
    return s;
  };
  const signIn = useMutation({
    mutationKey,
    mutationFn: () => accountSignInBegin(),
    onSuccess: (v) => {
      const s = store(v);
      if (s?.state === "signing_in") void openExternal(s.verification_url);
    },
    onError: (err) => {
      if (!o.signInErrorShown) errorToast(errorText(err));
    },
  });
  const cancel = useMutation({
    mutationKey,
    mutationFn: () => accountSignInCancel(),
    onSuccess: store,
    onError: (err) => errorToast(errorText(err)),
  });
  const signOut = useMutation({ mutationKey, mutationFn: () => accountSignOut(), onSuccess: store });
  return {
    status,
    error,
    busy,
    // The cache, not the rendered busy state: a second click before the next render is refused too.
    signIn: () => {
      if (client.isMutating({ mutationKey }) === 0) signIn.mutate();
    },
    cancel: () => cancel.mutate(),
    signOut: () => signOut.mutateAsync(),
    signInError: signIn.error,
  };
}

export function useBackend() {
  const q = useQuery({
    queryKey: backendKey,
    queryFn: async () => parseBackendView(await backendConfig()),
    staleTime: Infinity,
    retry: false,
    enabled: platform().inShell,
  });
  return { view: q.data ?? undefined, error: q.error };
}

export async function saveBackend(client: QueryClient, siteOrigin: string | null, relayUrl: string | null): Promise<BackendView | null> {
  const v = parseBackendView(await backendConfigSet(siteOrigin, relayUrl));
  if (v) client.setQueryData(backendKey, v);
  void client.invalidateQueries({ queryKey: accountKey });
  return v;
}

function parseView(v: unknown): AccountMachinesView | null {
  const r = accountMachinesViewSchema.safeParse(v);
  return r.success ? r.data : null;
}

export function useAccountMachines() {
  const { status } = useAccountStatus();
  const signedIn = status?.state === "signed_in";
  const q = useQuery({
    queryKey: machinesKey,
    queryFn: async () => parseView(await accountMachines()),
    staleTime: 0,
    retry: false,
    enabled: platform().inShell && signedIn,
    refetchInterval: 60_000,
    refetchOnWindowFocus: true,
  });
  const view = signedIn ? (q.data ?? null) : null;
  return {
    signedIn,
    machines: view?.machines ?? noMachines,
    localEndpointId: view?.local_endpoint_id ?? null,
    loaded: view !== null,
    error: signedIn ? (q.error ? errorText(q.error) : (view?.error ?? null)) : null,
    linkError: view?.link_error ?? null,
    refresh: () => q.refetch(),
  };
}

export async function linkMachine(client: QueryClient, hostId: string): Promise<void> {
  try {
    await accountLinkHost(hostId);
  } finally {
    void client.invalidateQueries({ queryKey: machinesKey });
  }
}

/** Removes a machine from the account at once; a failure puts it back where it was. */
export async function removeAccountMachine(client: QueryClient, id: string, hostId: string): Promise<void> {
  await client.cancelQueries({ queryKey: machinesKey });
  const before = client.getQueryData<AccountMachinesView | null>(machinesKey);
  const index = before?.machines.findIndex((m) => m.id === id) ?? -1;
  if (before && index >= 0) {
    client.setQueryData(machinesKey, { ...before, machines: before.machines.filter((m) => m.id !== id) });
  }
  try {
    await accountMachineRemove(id);
    if (!isPaired(hostId)) {
      await hostForget(hostId).catch(() => {});
      removeHost(hostId);
    }
  } catch (err) {
    const now = client.getQueryData<AccountMachinesView | null>(machinesKey);
    if (now && before && index >= 0 && !now.machines.some((m) => m.id === id)) {
      const machines = now.machines.slice();
      machines.splice(Math.min(index, machines.length), 0, before.machines[index]!);
      client.setQueryData(machinesKey, { ...now, machines });
    }
    throw err;
  } finally {
    void client.invalidateQueries({ queryKey: machinesKey });
  }
}

/** Keeps the account queries in step with the native side's events; mounted once. */
export function useAccountEvents(): void {
  const client = useQueryClient();
  const { status } = useAccountStatus();
  const machines = useAccountMachines();
  // However the page learns of it (an event, a command's answer, the first read), a signed-out
  // account has no machine opened from the start screen.
  const signedOut = status?.state === "signed_out";
  useEffect(() => {
    if (signedOut) writeFlag(keys.accountMachineOpened, false);
  }, [signedOut]);
  useEffect(() => {
    const a = subscribeAccountChanges((v) => {
      const s = parseAccountStatus(v);
      if (!s) return;
      client.setQueryData(accountKey, s);
    });
    const m = subscribeAccountMachineChanges((v) => {
      const view = parseView(v);
      if (view) client.setQueryData(machinesKey, view);
    });
    const b = followBackendChanges((v) => {
      const view = parseBackendView(v);
      if (view) client.setQueryData(backendKey, view);
    });
    return () => {
      a();
      m();
      b();
    };
  }, [client]);
  useEffect(() => {
    if (status && status.state !== "signed_in") client.removeQueries({ queryKey: machinesKey });
  }, [client, status]);
  const machineList = machines.machines;
  const localEndpointId = machines.localEndpointId;
  useEffect(() => setAccountMachines(machineList, localEndpointId), [machineList, localEndpointId]);
}

