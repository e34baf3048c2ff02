// Feeds the host connection store from the connection events on the gateway event channel.
// The machines' own handling (registry, compatibility verdicts) builds on the same store.
import type { GatewayEventItem } from "../bridge/gatewayEvents";
import { removeHost, setHostCompat, updateHostConnection } from "./hostConnection";

export function applyConnectionEvent(item: GatewayEventItem, nowMs = Date.now()): void {
  const params = (item.params ?? {}) as Record<string, unknown>;
  switch (item.method) {
    case "gateway.connected":
      updateHostConnection(item.host_id, { connected: true, healthy: true, hello: params }, nowMs);
      break;
    case "gateway.connection_error":
      updateHostConnection(item.host_id, { connected: false, error: params }, nowMs);
      break;
    case "gateway.health":
      updateHostConnection(item.host_id, { healthy: params.healthy !== false }, nowMs);
      break;
    case "gateway.compat":
      setHostCompat(item.host_id, params);
      break;
    default:
      break;
  }
}

export { removeHost };
