// React bindings of the chat actions: one controller per open chat, the page's chat flows and
// the archive prompt queue.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useLayoutEffect, useState } from "react";
import { useStore } from "zustand";
import { ChatActions, type ChatActionsState, type ChatInput } from "./actions";
import { shownPrompt, type ArchivePrompt, type ChatFlows } from "./flows";
import { actionDeps, chatFlows } from "./flowsRuntime";

interface UseChatActions {
  actions: ChatActions;
  state: ChatActionsState;
}

/** The chat's action controller; `input` is what the view knows now (passed on every render). */
export function useChatActions(hostId: string, sessionId: string, input: ChatInput): UseChatActions {
  const client = useQueryClient();
  const key = `${hostId}\u0000${sessionId}`;
  const [held, setHeld] = useState(() => ({ key, actions: new ChatActions(hostId, sessionId, input, actionDeps(client)) }));
  let actions = held.actions;
  if (held.key !== key) {
    actions = new ChatActions(hostId, sessionId, input, actionDeps(client));
    setHeld({ key, actions });
  }
  useEffect(() => {
    actions.open();
    return () => actions.close();
  }, [actions]);
  useLayoutEffect(() => {
    actions.update(input);
  });
  const state = useStore(actions.store);
  return { actions, state };
}

/** The page's chat flows (open, archive, restore, delete, fork, projects). */
export function useChatFlows(): ChatFlows {
  return chatFlows(useQueryClient());
}

/** The first queued archive prompt, or null. */
export function useArchivePrompt(): ArchivePrompt | null {
  return useStore(useChatFlows().store, shownPrompt);
}
