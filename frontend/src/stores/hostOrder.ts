// The order of the merged host list, kept by the machines' registry, for code that needs only
// the order (the default machine of screens) without loading the registry itself.
import { createStore } from "zustand/vanilla";

export const hostOrderStore = createStore<{ ids: string[] }>(() => ({ ids: [] }));
export const setHostOrder = (ids: string[]) => hostOrderStore.setState({ ids });
