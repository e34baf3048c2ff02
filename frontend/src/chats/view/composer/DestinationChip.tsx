// The chip above the composer's text while the message goes to another chat's agent: "To" (or
// "Reply to"), the agent and the chat's title, and a button that sends to this chat again.
import { IconClose } from "../../../theme/icons";
import { destinationTooltip, type Destination } from "../model/mentionPicker";

export function DestinationChip({ destination, agentName, onClear }: { destination: Destination; agentName: string; onClear: () => void }) {
  const title = destination.title.trim() || "Untitled chat";
  return (
    <div className="cx-composer-dest" title={destinationTooltip(destination, agentName)} data-composer-destination="">
      <span className="cx-composer-dest-to">{destination.reply_to ? "Reply to" : "To"}</span>
      <span className="cx-composer-dest-avatar" aria-hidden="true">{(agentName.trim()[0] ?? "?").toUpperCase()}</span>
      <span className="cx-composer-dest-agent">{agentName}</span>
      <span className="cx-composer-dest-title">{title}</span>
      <button type="button" className="cx-composer-dest-clear" aria-label={`Don’t send to ${title}`} title={`Don’t send to ${title}`} onClick={onClear}>
        <IconClose size={12} />
      </button>
    </div>
  );
}
