// The machines the port forwarder may forward from: the saved machines (their labels made
// unique) and the account's machines that are not among them.
import { machineNames, type NamedMachine } from "../../../machines/model";

export function namedMachines(saved: readonly NamedMachine[], account: ReadonlyArray<{ host_id: string; label: string }>): Array<{ host_id: string; name: string }> {
  const own = machineNames(saved);
  const ids = new Set(own.map((m) => m.host_id));
  return [...own, ...account.filter((a) => !ids.has(a.host_id)).map((a) => ({ host_id: a.host_id, name: a.label }))];
}
