// The status bar's part of the open chat: its usage-limit control while its agent waits for the
// plan's limit, "Limit reached · " left out on narrow windows.
import { useStore } from "zustand";
import { LimitControl } from "../chats/view/header/LimitControl";
import { openChatLimitStore } from "../chats/view/openChatLimit";
import { useNarrow } from "../ui/narrow";

export default function StatusBarLimit({ chat }: { chat: string }) {
  const shown = useStore(openChatLimitStore, (s) => s.shown);
  const narrow = useNarrow();
  if (!shown || shown.chat !== chat) return null;
  return (
    <div className="cx-statusbar-limit" role="group" aria-label="Chat usage limit">
      <LimitControl {...shown.control} prefix={!narrow} />
    </div>
  );
}
