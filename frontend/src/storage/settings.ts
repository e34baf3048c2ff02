// The settings store: starts with the defaults, takes the stored settings at page start
// (loadSettings) and saves every change.
import { createStore } from "zustand/vanilla";
import { platform } from "../bridge/platform";
import { keys } from "./keys";
import { defaultSettings, settingsFromBare, settingsToBare, type Settings } from "./model/settings";
import { Persisted } from "./storage";

let persisted: Persisted<Settings> | null = null;

function stored(): Persisted<Settings> {
  persisted ??= new Persisted<Settings>({
    key: keys.settings,
    toBare: settingsToBare,
    fromBare: (bare) => settingsFromBare(bare, platform().phone),
  });
  return persisted;
}

interface SettingsState {
  settings: Settings;
  update(change: Partial<Settings>): void;
  reset(): void;
}

export const settingsStore = createStore<SettingsState>((set) => ({
  settings: defaultSettings(false),
  update(change) {
    const settings = settingsFromBare({ ...settingsToBare(stored().get()), ...change }, platform().phone);
    stored().set(settings);
    set({ settings });
  },
  reset() {
    const settings = defaultSettings(platform().phone);
    stored().set(settings);
    set({ settings });
  },
}));

/** Reads the stored settings (page start). */
export function loadSettings(): void {
  persisted = null;
  settingsStore.setState({ settings: stored().get() });
}
