// Feeds the host connection store from the connection events on the gateway event channel.
// Compatibility records are kept here as they arrive (the machines' engine, which loads later,
// acts on them: a record replayed right after the page registers must not be lost).
import { z } from "zod";
import type { GatewayEventItem } from "../bridge/gatewayEvents";
import { systemApi } from "../gateway/api/system";
import { eventsDroppedMethod } from "../gateway/eventsDropped";
import { isNotConnected } from "../gateway/model/errors";
import { hostConnectionStore, hostRecord, setHostCompat, updateHostConnection } from "./hostConnection";

/** An event's params object; anything else reads as empty. */
const eventParams = z.record(z.string(), z.unknown()).catch({});

export function applyConnectionEvent(item: GatewayEventItem, nowMs = Date.now()): void {
  const params = eventParams.parse(item.params);
  switch (item.method) {
    case "gateway.connected":
      updateHostConnection(item.host_id, { connected: true, healthy: true, needsSignIn: false, hello: params }, nowMs);
      break;
    case "gateway.connection_error":
      updateHostConnection(
        item.host_id,
        { connected: false, healthy: hostRecord(item.host_id)?.healthy ?? true, needsSignIn: params.needs_sign_in === true, error: params },
        nowMs,
      );
      break;
    case "gateway.compat":
      if (typeof params.state === "string") setHostCompat(item.host_id, params);
      break;
    case "gateway.health":
      updateHostConnection(item.host_id, { healthy: typeof params.healthy === "boolean" ? params.healthy : true }, nowMs);
      break;
    case eventsDroppedMethod:
      void askConnectionsAgain();
      break;
    default:
      break;
  }
}

/** After the native side dropped events: asks every known machine's gateway whether it is
 * there (`hello`) and corrects a record that says otherwise. Compatibility is rated on the
 * native side only; its latest record comes with the notice. */
async function askConnectionsAgain(): Promise<void> {
  const hosts = Object.keys(hostConnectionStore.getState().conn);
  await Promise.all(
    hosts.map(async (host) => {
      let connected: boolean;
      try {
        await systemApi.hello(host, { protocol: 1 });
        connected = true;
      } catch (err) {
        // Any other failure (a slow or busy gateway) says nothing about the connection.
        if (!isNotConnected(err)) return;
        connected = false;
      }
      const record = hostRecord(host);
      if (record === undefined || record.connected === connected) return;
      updateHostConnection(host, connected ? { connected, healthy: true, needsSignIn: false } : { connected });
    }),
  );
}

