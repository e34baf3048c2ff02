// The settings store: read when the module is evaluated, saved on every change.
import { createStore } from "zustand/vanilla";
import { platform } from "../bridge/platform";
import { keys } from "./keys";
import { defaultSettings, settingsFromBare, settingsToBare, type Settings } from "./model/settings";
import { Persisted } from "./storage";

const persisted = new Persisted<Settings>({
  key: keys.settings,
  toBare: settingsToBare,
  fromBare: (bare) => settingsFromBare(bare, platform().phone),
});

export interface SettingsState {
  settings: Settings;
  update(change: Partial<Settings>): void;
  reset(): void;
}

export const settingsStore = createStore<SettingsState>((set) => ({
  settings: persisted.get(),
  update(change) {
    const settings = settingsFromBare({ ...settingsToBare(persisted.get()), ...change }, platform().phone);
    persisted.set(settings);
    set({ settings });
  },
  reset() {
    const settings = defaultSettings(platform().phone);
    persisted.set(settings);
    set({ settings });
  },
}));
