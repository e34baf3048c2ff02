// The fake gateway families, one per screen family, installed from the bridge options.
import type { FakeBridge } from "../fakeBridge";
import { installMachines, type MachinesScenario } from "./machines";

export interface FakeGatewayOptions {
  machines?: MachinesScenario;
}

const families: Array<(bridge: FakeBridge, o: FakeGatewayOptions) => void> = [
  (bridge, o) => {
    if (o.machines) installMachines(bridge, o.machines);
  },
];

export function installFakeGateway(bridge: FakeBridge, o: FakeGatewayOptions): void {
  for (const install of families) install(bridge, o);
}
