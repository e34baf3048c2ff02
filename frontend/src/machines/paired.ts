// The machines paired on this device (kept under gw.gateways) and their pending pairing
// strings, with saving, forgetting (with undo) and the hand-over of pending pairings.
import { createStore } from "zustand/vanilla";
import { editorSetMachines, hostForget, pairingSave } from "../bridge/commands";
import { platform } from "../bridge/platform";
import { keys } from "../storage/keys";
import { readJson, writeJson } from "../storage/storage";
import { removeHost } from "../stores/hostConnection";
import { recordUsageEvent } from "../telemetry/analytics";
import { machineNames, namesFingerprint } from "./model/names";
import { addMachine, pairedFromBare, pairedToBare, type PairedMachine } from "./model/pairing";

interface PairedState {
  machines: PairedMachine[];
}

const loaded = pairedFromBare(readJson(keys.gateways));
const pending = loaded.pending;

export const pairedStore = createStore<PairedState>(() => ({ machines: loaded.machines }));

function save(machines: PairedMachine[]): void {
  pairedStore.setState({ machines });
  writeJson(keys.gateways, pairedToBare({ machines, pending }));
}

export const pairedMachines = () => pairedStore.getState().machines;
export const isPaired = (hostId: string) => pairedMachines().some((m) => m.id === hostId);

function addPaired(entry: PairedMachine): void {
  save(addMachine(pairedMachines(), entry));
}

export function setPairedLabel(hostId: string, label: string): void {
  save(pairedMachines().map((m) => (m.id === hostId ? { ...m, label } : m)));
}

function removePaired(hostId: string): void {
  save(pairedMachines().filter((m) => m.id !== hostId));
}

/** Saves a machine; with a pairing string the native side must take it first. */
export async function savePairedMachine(entry: PairedMachine, pairing?: string, nowMs = Date.now()): Promise<PairedMachine> {
  if (pairing !== undefined) await pairingSave(entry.id, pairing);
  const saved = { ...entry, pairedAt: nowMs };
  addPaired(saved);
  recordUsageEvent("machine_added", { kind: pairing !== undefined ? "pairing" : "ssh" });
  return pairedMachines().find((m) => m.id === entry.id) ?? saved;
}

async function forgetMachine(hostId: string): Promise<void> {
  pending.delete(hostId);
  removePaired(hostId);
  try {
    await hostForget(hostId);
  } catch {
    /* forgetting on the native side is best effort */
  }
  removeHost(hostId);
}

/** Takes the machine out of the list now and forgets it after the delay unless undone. */
export function forgetWithUndo(hostId: string, delayMs: number): (() => void) | null {
  const entry = pairedMachines().find((m) => m.id === hostId);
  if (!entry) {
    void forgetMachine(hostId);
    return null;
  }
  removePaired(hostId);
  const timer = setTimeout(() => void forgetMachine(hostId), delayMs);
  return () => {
    clearTimeout(timer);
    addPaired(entry);
  };
}

let handOver: Promise<void> | null = null;

/** Hands every pending pairing string to the native side; callers share one run. */
export function handOverPendingPairings(): Promise<void> {
  handOver ??= (async () => {
    try {
      for (const [hostId, pairing] of [...pending]) {
        await pairingSave(hostId, pairing);
        pending.delete(hostId);
      }
      writeJson(keys.gateways, pairedToBare({ machines: pairedMachines(), pending }));
    } finally {
      handOver = null;
    }
  })();
  return handOver;
}

/** Sends the machines' editor names whenever they change, after 400 ms of quiet. */
export function startEditorNames(): () => void {
  if (platform().phone) return () => {};
  let sent = "";
  let timer: ReturnType<typeof setTimeout> | null = null;
  const schedule = () => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      const machines = pairedMachines();
      const fp = namesFingerprint(machines);
      if (fp === sent) return;
      handOverPendingPairings()
        .then(() => editorSetMachines(machineNames(machines)))
        .then(
          () => {
            sent = fp;
          },
          (err: unknown) => console.warn("editor_set_machines failed", err),
        );
    }, 400);
  };
  schedule();
  const unsub = pairedStore.subscribe(schedule);
  return () => {
    unsub();
    if (timer) clearTimeout(timer);
  };
}
