// The host registry's pure steps: merging the native host list, the paired machines and the
// account's machines, and choosing which hosts to connect automatically.
import type { PairedMachine } from "./pairing";

export interface HostEntry {
  id: string;
  alias: string;
  label: string;
  kind: "local" | "p2p";
}

export interface AccountMachine {
  id: string;
  host_id: string;
  label: string;
  relays: string[];
  online: boolean;
  last_seen_at_ms: number | null;
}

export function mergeHosts(
  listed: readonly HostEntry[],
  paired: readonly PairedMachine[],
  account: readonly AccountMachine[],
  localEndpointId: string | null,
): HostEntry[] {
  const out = listed.map((h) => ({ id: h.id, alias: h.alias, label: h.label, kind: h.kind }));
  const has = (id: string) => out.some((h) => h.id === id);
  for (const m of paired) if (!has(m.id)) out.push({ id: m.id, alias: m.addr, label: m.label, kind: "p2p" });
  for (const m of account) {
    if (m.id === localEndpointId || has(m.host_id)) continue;
    out.push({ id: m.host_id, alias: m.id, label: m.label, kind: "p2p" });
  }
  return out;
}

export function sameHosts(a: readonly HostEntry[], b: readonly HostEntry[]): boolean {
  return (
    a.length === b.length &&
    a.every((h, i) => {
      const o = b[i]!;
      return h.id === o.id && h.alias === o.alias && h.label === o.label && h.kind === o.kind;
    })
  );
}

interface AutoConnectInput {
  /** The native host list, or null until it has answered once. */
  listed: readonly HostEntry[] | null;
  paired: readonly PairedMachine[];
  account: readonly AccountMachine[];
  localEndpointId: string | null;
}

interface AutoConnectPlan {
  attempted: Set<string>;
  hostConnect: string[];
  dial: string[];
}

/** One pass of the automatic first connection; `attempted` lives as long as the registry. */
export function planAutoConnect(attempted: ReadonlySet<string>, i: AutoConnectInput): AutoConnectPlan {
  const remote = (m: AccountMachine) => m.id !== i.localEndpointId;
  const relayIds = new Set<string>([...i.paired.map((m) => m.id), ...i.account.filter(remote).map((m) => m.host_id)]);
  const next = new Set([...attempted].filter((id) => !id.startsWith("p2p:") || relayIds.has(id)));
  const hostConnect: string[] = [];
  const dial: string[] = [];
  if (i.listed) {
    for (const h of i.listed) {
      if (next.has(h.id)) continue;
      next.add(h.id);
      hostConnect.push(h.id);
    }
  }
  const relay = [...i.paired.map((m) => m.id), ...i.account.filter((m) => remote(m) && m.online).map((m) => m.host_id)];
  for (const id of relay) {
    if (next.has(id)) continue;
    next.add(id);
    dial.push(id);
  }
  return { attempted: next, hostConnect, dial };
}
