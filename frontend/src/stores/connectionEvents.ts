// Feeds the host connection store from the connection events on the gateway event channel.
// Compatibility records are checked and stored by the machines' engine.
import type { GatewayEventItem } from "../bridge/gatewayEvents";
import { hostRecord, removeHost, updateHostConnection } from "./hostConnection";

export function applyConnectionEvent(item: GatewayEventItem, nowMs = Date.now()): void {
  const params = (typeof item.params === "object" && item.params !== null ? item.params : {}) as Record<string, unknown>;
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
    case "gateway.health":
      updateHostConnection(item.host_id, { healthy: typeof params.healthy === "boolean" ? params.healthy : true }, nowMs);
      break;
    default:
      break;
  }
}

export { removeHost };
