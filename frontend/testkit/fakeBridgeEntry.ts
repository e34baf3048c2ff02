// Classic-script entry of the fake native side for the browser tests: installed before the
// page's own scripts run, and reachable from the test as window.__fakeBridge.
import { installFakeBridge, type FakeBridgeOptions } from "./fakeBridge";

const w = window as unknown as { __fakeBridge?: unknown; __fakeBridgeOptions?: FakeBridgeOptions };
w.__fakeBridge = installFakeBridge(w.__fakeBridgeOptions ?? {});
