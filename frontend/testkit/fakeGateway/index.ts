// The fake gateway families, one per screen family, installed from the bridge options.
import type { FakeBridge } from "../fakeBridge";
import { installChats, type ChatsScenario } from "./chats";
import { installMachines, type MachinesScenario } from "./machines";
import { installOptions, type OptionsScenario } from "./options";
import { installPorts, type PortsScenario } from "./ports";
import { installPreview, type PreviewScenario } from "./preview";
import { installReviews, type ReviewsScenario } from "./reviews";
import { installScreens, type ScreensScenario } from "./screens";

export interface FakeGatewayOptions {
  machines?: MachinesScenario;
  chats?: ChatsScenario;
  screens?: ScreensScenario;
  options?: OptionsScenario;
  reviews?: ReviewsScenario;
  ports?: PortsScenario;
  preview?: PreviewScenario;
}

const families: Array<(bridge: FakeBridge, o: FakeGatewayOptions) => void> = [
  (bridge, o) => {
    if (o.machines) installMachines(bridge, o.machines);
  },
  (bridge, o) => {
    if (o.chats) (window as unknown as { __fakeChats?: unknown }).__fakeChats = installChats(bridge, o.chats);
  },
  (bridge, o) => {
    if (o.screens) installScreens(bridge, o.screens);
  },
  (bridge, o) => {
    if (o.options) installOptions(bridge, o.options);
  },
  (bridge, o) => {
    if (o.reviews) installReviews(bridge, o.reviews, o.chats);
  },
  (bridge, o) => {
    if (o.ports) (window as unknown as { __fakePorts?: unknown }).__fakePorts = installPorts(bridge, o.ports);
  },
  (bridge, o) => {
    if (o.preview) installPreview(bridge, o.preview);
  },
];

export function installFakeGateway(bridge: FakeBridge, o: FakeGatewayOptions): void {
  for (const install of families) install(bridge, o);
}
