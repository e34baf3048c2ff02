// The page's one gateway event channel: registered on the first subscription, kept for the
// life of the page once registered, registered again (with a new channel) on the next
// subscription after a failure. Each channel message is a batch of items in native order.
import { Channel } from "@palvenor/framework";
import { call } from "./commands";
import { pageLoadId } from "./pageLoad";
import { Subscribers } from "./subscribers";

export interface GatewayEventItem {
  host_id: string;
  method: string;
  params: unknown;
}

const subscribers = new Subscribers<GatewayEventItem>();
let registration: Promise<unknown> | null = null;

function deliverBatch(batch: unknown): void {
  if (!Array.isArray(batch)) return;
  for (const item of batch as GatewayEventItem[]) subscribers.deliver(item);
}

function register(): void {
  let pending: Promise<unknown>;
  try {
    const channel = new Channel<unknown>(deliverBatch);
    pending = call("gw_events_register", { channel, page: pageLoadId() });
  } catch (err) {
    pending = Promise.reject(err);
  }
  registration = pending;
  pending.catch((err: unknown) => {
    if (registration === pending) registration = null;
    console.warn("gateway events: registration failed", err);
  });
}

/** Calls `cb` with every gateway event item; returns the unsubscribe operation. */
export function subscribeGatewayEvents(cb: (item: GatewayEventItem) => void): () => void {
  const remove = subscribers.add(cb);
  if (registration === null) register();
  return remove;
}

/** The registration in progress or done, if any (for tests and start-up code). */
export function gatewayEventsRegistration(): Promise<unknown> | null {
  return registration;
}
