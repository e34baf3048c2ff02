// Runs the port forwarder's engine where the native side forwards ports, and keeps the list of
// named machines it may forward from in step with the saved and the account's machines.
import { useEffect } from "react";
import { useStore } from "zustand";
import { pairedStore } from "../../machines";
import { registryStore } from "../../machines";
import { sendMachines, startForwarder } from "./forwarder";
import { namedMachines } from "./model/named";

export default function ForwardEngine() {
  const saved = useStore(pairedStore, (s) => s.machines);
  const account = useStore(registryStore, (s) => s.account);
  const named = JSON.stringify(namedMachines(saved, account));
  useEffect(() => void sendMachines(JSON.parse(named) as ReturnType<typeof namedMachines>), [named]);
  useEffect(() => startForwarder(), []);
  return null;
}
