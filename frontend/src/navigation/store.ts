// The page's navigation: the current view, back/forward history kept per browser tab, the
// options target, the new-chat counter and the theme on the root element.
import { createStore } from "zustand/vanilla";
import { isNarrowNow } from "../bridge/platform";
import { keys } from "../storage/keys";
import { readJson, writeJson } from "../storage/storage";
import { layoutStore, sidebar } from "../stores/layout";
import {
  back, canGoBack, canGoForward, currentView, forward, pushView, restoreHistory, withoutTerminals,
  type History, type NewPreset, type View,
} from "./model/views";
import { runTransition, type Direction } from "./transitions";

interface OptionsTarget {
  tab: string;
  intent?: string;
  nonce: number;
}

interface NavState {
  history: History;
  view: View;
  newChatNonce: number;
  optionsTarget: OptionsTarget | null;
}

function load(): History {
  return restoreHistory(readJson(keys.viewHistory, "session"));
}

const startHistory = (): History => restoreHistory(undefined);

export const navStore = createStore<NavState>(() => {
  const history = startHistory();
  return { history, view: currentView(history), newChatNonce: 0, optionsTarget: null };
});

/** Restores this tab's view history and starts following view changes (page start). */
export function startNavigation(): () => void {
  const history = load();
  navStore.setState({ history, view: currentView(history), newChatNonce: 0, optionsTarget: null });
  pendingCommandStore.setState({ byHost: {} });
  return navStore.subscribe((s, prev) => {
    if (s.view !== prev.view && isNarrowNow()) sidebar.close();
  });
}

function commit(history: History, direction: Direction | null): void {
  const apply = () => {
    navStore.setState({ history, view: currentView(history) });
    writeJson(keys.viewHistory, history, "session");
  };
  if (direction === null) apply();
  else runTransition(direction, apply, isNarrowNow());
}

export function navigate(view: View): void {
  const next = pushView(navStore.getState().history, view);
  if (next) commit(next, "forward");
}

/** Back: on a narrow screen an open sidebar drawer closes first; on the first entry it opens. */
export function goBack(): void {
  if (isNarrowNow() && layoutStore.getState().sidebarOpen) {
    sidebar.close();
    return;
  }
  const h = navStore.getState().history;
  if (canGoBack(h)) commit(back(h), "back");
  else if (isNarrowNow()) sidebar.open();
}

export function goForward(): void {
  const h = navStore.getState().history;
  if (canGoForward(h)) commit(forward(h), "forward");
}

export function closeTerminal(): void {
  commit(withoutTerminals(navStore.getState().history), "back");
}

export function goNewChat(preset?: NewPreset): void {
  navStore.setState((s) => ({ newChatNonce: s.newChatNonce + 1 }));
  navigate(preset ? { kind: "new", preset } : { kind: "new" });
}

export function openOptions(tab?: string, intent?: string): void {
  if (tab !== undefined) {
    const nonce = (navStore.getState().optionsTarget?.nonce ?? 0) + 1;
    navStore.setState({ optionsTarget: intent === undefined ? { tab, nonce } : { tab, intent, nonce } });
  }
  navigate({ kind: "options" });
}

// Machine terminal requests: a pending command per host, taken once by the terminal view (an open
// one subscribes to take each as it comes).
export const pendingCommandStore = createStore<{ byHost: Readonly<Record<string, string>> }>(() => ({ byHost: {} }));
let terminalOpener: ((hostId: string) => void) | null = null;

export function registerTerminalOpener(fn: ((hostId: string) => void) | null): void {
  terminalOpener = fn;
}

export function requestMachineTerminal(hostId: string, command: string): void {
  terminalOpener?.(hostId);
  pendingCommandStore.setState((s) => ({ byHost: { ...s.byHost, [hostId]: command } }));
}

export function takePendingCommand(hostId: string): string | undefined {
  const { [hostId]: command, ...rest } = pendingCommandStore.getState().byHost;
  if (command !== undefined) pendingCommandStore.setState({ byHost: rest });
  return command;
}
