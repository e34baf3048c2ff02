// The page's start: reads what the stores keep across loads and starts the page-wide
// listeners. Importing a module starts nothing; the entry calls this once before the first
// render (tests call it for a fresh page and stop it afterwards).
import { pageLoadId } from "./bridge/pageLoad";
import { refreshPlatform } from "./bridge/platform";
import { startNavigation } from "./navigation/store";
import { loadSettings } from "./storage/settings";
import { installPageHideFlush } from "./storage/storage";
import { startConversationStatus } from "./stores/conversationStatus";
import { loadHostConnections } from "./stores/hostConnection";
import { loadLayout } from "./stores/layout";

/** Starts the page; returns the operation that removes its listeners again. */
export function init(): () => void {
  pageLoadId();
  refreshPlatform();
  loadSettings();
  loadLayout();
  loadHostConnections();
  const stops = [installPageHideFlush(), startNavigation(), startConversationStatus()];
  return () => {
    for (const stop of stops.reverse()) stop();
  };
}
