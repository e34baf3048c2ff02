// The room the toast stack takes above the open conversation's composer while a toast shows.
// The transcript keeps that much free below its last row, so that a notice (an archived chat's
// "Undo", a changed mode) never hides the rows the user reads last.
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";

const toastRoomStore = createStore<{ px: number }>(() => ({ px: 0 }));

export function setToastRoom(px: number): void {
  if (toastRoomStore.getState().px !== px) toastRoomStore.setState({ px });
}

export const useToastRoom = (): number => useStore(toastRoomStore, (s) => s.px);
