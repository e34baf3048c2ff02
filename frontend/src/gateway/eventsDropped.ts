// The native side's notice, on the gateway event channel, that it dropped gateway events
// because the page took them more slowly than they came. It names no machine (`host_id` is
// empty) and carries the number of events lost (`params.events`). Whatever the page follows
// may have missed notifications, so it fetches that again.
export const eventsDroppedMethod = "gateway.events_dropped";
