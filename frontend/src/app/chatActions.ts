// Hooks for the chat lists and chat actions to plug into the root's shortcuts: the sidebar
// order, the most recent project on a usable machine, and archiving. Until those are in the
// page the order is empty and there is no recent project.
import type { NewPreset } from "../navigation/model/views";
import { neighbourChat } from "../navigation/model/views";

export interface ChatRef {
  hostId: string;
  sessionId: string;
}

interface Providers {
  order: () => ChatRef[];
  recentProject: () => NewPreset | null;
  archive: (hostId: string, sessionId: string) => void;
}

const providers: Providers = {
  order: () => [],
  recentProject: () => null,
  archive: () => {},
};

export function provideChatActions(p: Partial<Providers>): void {
  Object.assign(providers, p);
}

export const chatActions = {
  neighbour: (open: ChatRef | null, direction: 1 | -1) => neighbourChat(providers.order(), open, direction),
  recentProject: () => providers.recentProject(),
  archive: (hostId: string, sessionId: string) => providers.archive(hostId, sessionId),
};
