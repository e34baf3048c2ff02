// Every storage key of the page. View settings and layout under "gw." names; caches and
// records whose format may change under "vgw." names with a version suffix.
export const keys = {
  settings: "gw.settings",
  gateways: "gw.gateways",
  hostsCache: "vgw.cache.hosts.v1",
  sessionsCache: "vgw.cache.sessions.v2",
  sessionsCacheOld: "vgw.cache.sessions.v1",
  queriesCache: "vgw.cache.queries.v1",
  hostLastSeen: "vgw.cache.hostLastSeen.v1",
  drafts: "vgw.composer.drafts.v1",
  pushDevice: "vgw.push.device.v1",
  lastSetup: "gw.lastSetup",
  onboarded: "gw.onboarded",
  accountMachineOpened: "gw.accountMachineOpened",
  sidebarOpen: "gw.sidebarOpen",
  sidePanelOverlayOpen: "gw.sidePanelOverlayOpen",
  sidebarWidth: "gw.sidebarWidth",
  sidePanelWidth: "gw.sidePanelWidth",
  chatTerminalHeight: "gw.chatTerminalHeight",
  ports: "gw.ports",
  subscriptionTag: "gw.subscriptionTag",
  migratedToDaemon: "vgw.migrated.toDaemon.v1",
  legacyViewerState: ["vgw.chat-names.v1", "vgw.project-names.v1", "vgw.archive.v1", "vgw.pins.v1", "vgw.fleet.lastSeen.v1"],
  viewHistory: "gw.viewHistory.v1",
  portForwards: "gw.ports.forwards.v1",
} as const;

export const transcriptDb = { name: "vgw-cache", version: 2, store: "transcripts" } as const;
