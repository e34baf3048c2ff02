// The account's voice allowance (`voice_usage`): one query, read by the composer's microphone
// and the Account section. Fetched only inside the desktop shell while signed in.
import { useQuery } from "@tanstack/react-query";
import { voiceUsage } from "../bridge/commands";
import { platform } from "../bridge/platform";
import { useAccountStatus } from "./account";
import { usageReplySchema } from "./model/voiceReplies";
import { queryKeys } from "../gateway/keys";

export const voiceUsageKey = queryKeys.voiceUsage();

export function useVoiceUsage() {
  const signedIn = useAccountStatus().status?.state === "signed_in";
  return useQuery({
    queryKey: voiceUsageKey,
    queryFn: async () => usageReplySchema.parse(await voiceUsage()),
    staleTime: 60_000,
    enabled: platform().inShell && signedIn,
  });
}
