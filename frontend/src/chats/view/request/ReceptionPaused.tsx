// The notice over the composer while the chat takes no messages from other chats (Stop paused
// it), with "Resume".
import { TextButton } from "../../../ui/buttons";
import "./request.css";

export function ReceptionPaused({ resuming, onResume }: { resuming: boolean; onResume(): void }) {
  return (
    <div className="cx-reception" role="status" title="Stop paused it: messages from other chats wait until you resume or send a prompt here.">
      <span>Reception paused</span>
      <TextButton size={24} disabled={resuming} onClick={onResume}>
        Resume
      </TextButton>
    </div>
  );
}
