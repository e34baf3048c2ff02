// The native side's notice, on the gateway event channel, that it dropped batches of gateway
// events because the page took them more slowly than they came. It names no machine
// (`host_id` is empty) and carries the number of batches lost (`params.batches`). The
// connection events of every machine are never lost with them: the latest of each kind comes
// just before the notice. Whatever else the page follows may have missed notifications, so it
// asks for that again.
export const eventsDroppedMethod = "gateway.events_dropped";
