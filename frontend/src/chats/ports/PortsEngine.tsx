// Keeps the port watches in step with the machines for the life of the chat engines.
import { useEffect } from "react";
import { platform } from "../../bridge/platform";
import { useMachines } from "../../screens/machines";
import { watchedHosts, watchPorts } from "./portsRuntime";

export function PortsEngine() {
  const wanted = watchedHosts(useMachines(), platform().windowsShell);
  // Starting and stopping only what changed, so running this after every render is cheap.
  useEffect(() => watchPorts(wanted));
  useEffect(() => () => watchPorts(new Map()), []);
  return null;
}
