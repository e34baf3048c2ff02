// Starts the chat fleet engine for the life of the application root.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { provideChatActions } from "../app/chatActions";
import { fleetShortcutProviders, startFleet } from "./fleetRuntime";

export function ChatEngines() {
  const client = useQueryClient();
  useEffect(() => {
    const stop = startFleet(client);
    provideChatActions(fleetShortcutProviders(client));
    return stop;
  }, [client]);
  return null;
}
