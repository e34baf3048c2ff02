// Whether a machine keeps itself from idle sleep while chats work, and the choice of when.
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { setKeepAwake, systemApi } from "../gateway/api/system";
import { queryKeys } from "../gateway/keys";
import { errorText } from "../gateway/model/errors";
import { errorToast } from "../ui/toasts";
import { Choice } from "../ui/kit";
import { keepAwakeLine } from "./model/texts";

const pollMs = 15_000;

export function useSystemStatus(host: string, enabled: boolean, poll = true) {
  return useQuery({
    queryKey: queryKeys.systemStatus(host),
    queryFn: () => systemApi.status(host),
    retry: false,
    enabled,
    refetchInterval: enabled && poll ? pollMs : false,
  });
}

const modes: Array<[string, string]> = [
  ["while_agents_run", "While agents run"],
  ["always", "Always"],
  ["never", "Never"],
];

async function setMode(client: QueryClient, host: string, mode: string): Promise<void> {
  try {
    await setKeepAwake(client, host, mode);
  } catch (err) {
    errorToast(`Couldn’t change keep awake: ${errorText(err)}`);
  }
}

export function KeepAwake({ host }: { host: string }) {
  const client = useQueryClient();
  const status = useSystemStatus(host, true);
  const k = status.data?.keep_awake;
  if (!k) return null;
  return (
    <div className="cx-m-keepawake">
      <span className="cx-m-dim" title="Keeps the machine from idle sleep while chats work; released two minutes after the last one ends.">
        {keepAwakeLine(k)}
      </span>
      <div className="cx-m-keepawake-choice">
        <span>Keep awake</span>
        <Choice label="Keep awake" value={k.mode} options={modes.map(([value, label]) => ({ value, label }))} onChange={(m) => void setMode(client, host, m)} />
      </div>
    </div>
  );
}
