// Starts the chat fleet engine and the attention notices for the life of the application root,
// and shows the chat flows' archive prompt.
import { useQueryClient } from "@tanstack/react-query";
import { lazy, Suspense, useEffect } from "react";
import { provideChatActions } from "../navigation/chatActions";
import { dismissToast, errorToast, toast } from "../ui/toasts";
import { startAttention } from "./attentionRuntime";
import { fleetEngine, fleetShortcutProviders, startFleet } from "./fleetRuntime";
import { installNotices } from "./notices";
import { PortsEngine } from "./ports/PortsEngine";

// The archive prompt loads after the engines start, with the chat flows.
const FlowDialogs = lazy(() => import("./FlowDialogs").then((m) => ({ default: m.FlowDialogs })));

export function ChatEngines() {
  const client = useQueryClient();
  useEffect(() => {
    installNotices({ toast, errorToast, dismissToast });
    const stopFleet = startFleet(client);
    const engine = fleetEngine();
    const stopAttention = engine ? startAttention(engine) : () => {};
    // The chat flows load with the first archive asked for by shortcut (the chat screens load them anyway).
    const archive = (host: string, session: string) => {
      void import("./flowsRuntime").then((m) => m.chatFlows(client).archiveConversation(host, session));
    };
    provideChatActions({ ...fleetShortcutProviders(), archive });
    return () => {
      stopAttention();
      stopFleet();
    };
  }, [client]);
  return (
    <>
      <PortsEngine />
      <Suspense fallback={null}>
        <FlowDialogs />
      </Suspense>
    </>
  );
}
