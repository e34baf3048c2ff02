// The open chat's usage-limit control as its chat view hands it on, so that the status bar can
// carry it: the chat ("host:session") and what the control needs, or nothing while no limit holds.
import { useEffect, useRef } from "react";
import { createStore } from "zustand/vanilla";
import type { LimitProps } from "./header/LimitControl";
import type { LimitWait } from "./model/header";

interface OpenChatLimit {
  chat: string;
  control: LimitProps;
}

export const openChatLimitStore = createStore<{ shown: OpenChatLimit | null }>(() => ({ shown: null }));

/** The chat's limit now (null: none); a chat clears only what it put there itself. */
export function showChatLimit(chat: string, control: LimitProps | null): void {
  const was = openChatLimitStore.getState().shown;
  if (control) openChatLimitStore.setState({ shown: { chat, control } });
  else if (was?.chat === chat) openChatLimitStore.setState({ shown: null });
}

/** Hands the chat's limit on while the view shows it, with its latest actions, and takes it back
 * when the chat closes. */
export function useHandOnChatLimit(chat: string, limit: LimitWait | null, actions: Omit<LimitProps, "limit">): void {
  const latest = useRef(actions);
  latest.current = actions;
  const canContinueOn = actions.onContinueOn !== null;
  useEffect(() => {
    showChatLimit(
      chat,
      limit
        ? {
            limit,
            onContinue: (on) => latest.current.onContinue(on),
            onContinueOn: canContinueOn ? (a) => latest.current.onContinueOn?.(a) ?? Promise.resolve() : null,
          }
        : null,
    );
  }, [chat, limit, canContinueOn]);
  useEffect(() => () => showChatLimit(chat, null), [chat]);
}
