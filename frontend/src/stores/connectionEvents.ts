// Feeds the host connection store from the connection events on the gateway event channel.
// Compatibility records are kept here as they arrive (the machines' engine, which loads later,
// acts on them: a record replayed right after the page registers must not be lost).
import { z } from "zod";
import type { GatewayEventItem } from "../bridge/gatewayEvents";
import { hostRecord, removeHost, setHostCompat, updateHostConnection } from "./hostConnection";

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
    default:
      break;
  }
}

export { removeHost };
