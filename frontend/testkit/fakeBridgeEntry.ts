// Classic-script entry of the fake native side for the browser tests: installed before the
// page's own scripts run, and reachable from the test as window.__fakeBridge.
import { installFakeBridge, type FakeBridgeOptions } from "./fakeBridge";
import { installFakeGateway, type FakeGatewayOptions } from "./fakeGateway";
import { installFakeTerminal } from "./fakeTerminal";

const w = window as unknown as { __fakeBridge?: unknown; __fakeTerminals?: unknown; __fakeBridgeOptions?: FakeBridgeOptions & FakeGatewayOptions };
const options = w.__fakeBridgeOptions ?? {};
const bridge = installFakeBridge(options);
installFakeGateway(bridge, options);
w.__fakeBridge = bridge;
w.__fakeTerminals = installFakeTerminal(bridge);
