// Hooks for the chat lists and chat actions to plug into the root's shortcuts: the sidebar
// order, the most recent project on a usable machine, and archiving. Until those are in the
// page the order is empty and there is no recent project; an archive asked for meanwhile (a
// shortcut pressed while they still load) waits for them, so that it is carried out, not lost.
import type { NewPreset } from "./model/views";
import { neighbourChat } from "./model/views";

interface ChatRef {
  hostId: string;
  sessionId: string;
}

interface Providers {
  order: () => ChatRef[];
  recentProject: () => NewPreset | null;
  archive: (hostId: string, sessionId: string) => void;
}

// Each chat once: pressing the shortcut twice before the engines came asks once.
const waitingArchives = new Map<string, ChatRef>();

const providers: Providers = {
  order: () => [],
  recentProject: () => null,
  archive: (hostId, sessionId) => {
    waitingArchives.set(`${hostId}\u0000${sessionId}`, { hostId, sessionId });
  },
};

export function provideChatActions(p: Partial<Providers>): void {
  Object.assign(providers, p);
  if (!p.archive) return;
  const waiting = [...waitingArchives.values()];
  waitingArchives.clear();
  for (const c of waiting) p.archive(c.hostId, c.sessionId);
}

export const chatActions = {
  neighbour: (open: ChatRef | null, direction: 1 | -1) => neighbourChat(providers.order(), open, direction),
  recentProject: () => providers.recentProject(),
  archive: (hostId: string, sessionId: string) => providers.archive(hostId, sessionId),
};
