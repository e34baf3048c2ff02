import { createStore } from "zustand/vanilla";
import type { TelemetryStatus } from "../bridge/commands";

export interface TelemetryState {
  status: TelemetryStatus | null;
}

export const telemetryStore = createStore<TelemetryState>(() => ({ status: null }));
