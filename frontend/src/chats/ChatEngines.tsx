// Starts the chat fleet engine and the attention notices for the life of the application root,
// and shows the chat flows' archive prompt.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { provideChatActions } from "../app/chatActions";
import { dismissToast, errorToast, toast } from "../ui/toasts";
import { startAttention } from "./attentionRuntime";
import { fleetEngine, fleetShortcutProviders, startFleet } from "./fleetRuntime";
import { chatFlows } from "./flowsRuntime";
import { FlowDialogs } from "./FlowDialogs";
import { installNotices } from "./notices";

export function ChatEngines() {
  const client = useQueryClient();
  useEffect(() => {
    installNotices({ toast, errorToast, dismissToast });
    const stopFleet = startFleet(client);
    const engine = fleetEngine();
    const stopAttention = engine ? startAttention(engine) : () => {};
    const archive = (host: string, session: string) => chatFlows(client).archiveConversation(host, session);
    provideChatActions({ ...fleetShortcutProviders(), archive });
    return () => {
      stopAttention();
      stopFleet();
    };
  }, [client]);
  return <FlowDialogs />;
}
