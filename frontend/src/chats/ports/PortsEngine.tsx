// Keeps the port watches in step with the machines for the life of the chat engines.
import { lazy, Suspense, useEffect } from "react";
import { platform } from "../../bridge/platform";
import { useMachines } from "../machines";
import { watchedHosts, watchPorts } from "../../tools/ports";

// The forwarder's engine, where the native side forwards ports (not in the Windows shell).
const ForwardEngine = lazy(() => import("../../tools/ports/ForwardEngine"));

export function PortsEngine() {
  const wanted = watchedHosts(useMachines(), platform().windowsShell);
  // Starting and stopping only what changed, so running this after every render is cheap.
  useEffect(() => watchPorts(wanted));
  useEffect(() => () => watchPorts(new Map()), []);
  return platform().windowsShell ? null : (
    <Suspense fallback={null}>
      <ForwardEngine />
    </Suspense>
  );
}
