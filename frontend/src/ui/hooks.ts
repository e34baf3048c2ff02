// React bindings of the page-wide stores.
import { useStore } from "zustand";
import { navStore } from "../navigation/store";
import { settingsStore } from "../storage/settings";
import { hostConnectionStore } from "../stores/hostConnection";
import { layoutStore } from "../stores/layout";
import { hostOrderStore } from "../stores/hostOrder";
import { revealStore } from "../shortcuts/bind";
import { healthOf } from "../stores/model/hostConnection";

export const useView = () => useStore(navStore, (s) => s.view);
export const useNav = <T,>(pick: (s: ReturnType<typeof navStore.getState>) => T) => useStore(navStore, pick);
export const useSettings = () => useStore(settingsStore, (s) => s.settings);
export const useLayout = <T,>(pick: (s: ReturnType<typeof layoutStore.getState>) => T) => useStore(layoutStore, pick);
export const useHostHealth = (host: string) => useStore(hostConnectionStore, (s) => healthOf(s.conn[host]));
export const useUnblockCount = (host: string) => useStore(hostConnectionStore, (s) => s.unblockCount[host] ?? 0);
export const useRevealed = () => useStore(revealStore, (s) => s.revealed);

/** The first machine of the host list whose connection is up. */
export function useFirstUpHost(): string | null {
  const ids = useStore(hostOrderStore, (s) => s.ids);
  return useStore(hostConnectionStore, (s) => ids.find((h) => healthOf(s.conn[h]) === "up") ?? null);
}
