// The Linear API key form: a saved key stores the new Linear status and reads the issue lists
// again. Shared by the Connect Linear dialog and the composer's "#" picker.
import type { ReactNode } from "react";
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { linearConnect } from "../bridge/commands";
import { linearStatus } from "../gateway/api/screens";
import { SecretForm } from "./SecretForm";
import { queryKeys } from "../gateway/keys";

/** Reads the issue lists and issues again after the Linear key changed (connected or removed). */
export const refreshIssueQueries = (client: QueryClient) =>
  Promise.all([queryKeys.linearIssues(), queryKeys.linearIssue(), queryKeys.issueList()].map((queryKey) => client.invalidateQueries({ queryKey })));

export function LinearKeyForm({ failText, onConnected, onEscape, below, inputClass }: {
  failText: (err: unknown) => string;
  onConnected?: () => void;
  onEscape?: () => void;
  below?: ReactNode;
  inputClass?: string;
}) {
  const client = useQueryClient();
  const connect = async (key: string) => {
    client.setQueryData(queryKeys.linearStatus(), linearStatus(await linearConnect(key)));
    await refreshIssueQueries(client);
    onConnected?.();
  };
  return (
    <SecretForm
      label="Linear API key"
      placeholder="lin_api_…"
      connect={connect}
      failText={failText}
      {...(onEscape ? { onEscape } : {})}
      below={below}
      {...(inputClass ? { inputClass } : {})}
    />
  );
}
