// The agents and agent runtimes of several machines at once: each machine's `agents.list` and
// `vantrel.status`, asked only while that machine is connected, combined per machine.
import { useStore } from "zustand";
import { useQueries } from "@tanstack/react-query";
import { agentsList } from "../gateway/api/screens";
import { runtimeRowsSchema } from "../gateway/model/machinesContract";
import { errorText } from "../gateway/model/errors";
import { families } from "../gateway/queries";
import { hostConnectionStore } from "../stores/hostConnection";
import type { RuntimeRow } from "./model/readiness";

interface MachineAgents {
  agents: Array<{ id: string; display_name: string }>;
  defaultAgentId: string | null;
  /** An answer is held. */
  settled: boolean;
  /** The failure's text, only while no answer is held. */
  error: string | null;
  retry: () => void;
}

interface MachineRuntimes {
  rows: RuntimeRow[] | undefined;
  error: string | null;
}

interface Answer<T> {
  data: T | undefined;
  error: unknown;
  refetch: () => unknown;
}

/** One machine's two answers, combined. */
function combineMachine(
  list: Answer<ReturnType<typeof agentsList>>,
  status: Answer<RuntimeRow[]>,
): { agents: MachineAgents; runtimes: MachineRuntimes } {
  const held = list.data !== undefined;
  return {
    agents: {
      agents: list.data?.agents ?? [],
      defaultAgentId: list.data?.default_agent_id ?? null,
      settled: held,
      error: !held && list.error ? errorText(list.error) : null,
      retry: () => void list.refetch(),
    },
    runtimes: { rows: status.data, error: status.error ? errorText(status.error) : null },
  };
}

/** Per host id, in the given order. */
export function useAgentsAcross(hostIds: readonly string[]): Array<{ hostId: string; agents: MachineAgents; runtimes: MachineRuntimes }> {
  const conn = useStore(hostConnectionStore, (s) => s.conn);
  const connected = (h: string) => conn[h]?.connected === true;
  const lists = useQueries({
    queries: hostIds.map((h) => ({ ...families.agentsList(h), select: agentsList, enabled: connected(h) })),
  });
  const statuses = useQueries({
    queries: hostIds.map((h) => ({ ...families.vantrelStatus(h), select: (d: unknown) => runtimeRowsSchema.parse(d), enabled: connected(h) })),
  });
  return hostIds.map((hostId, i) => ({ hostId, ...combineMachine(lists[i]!, statuses[i]!) }));
}
