// The chip above the composer's text while the message goes to another chat's agent: "To" (or
// "Reply to"), the agent's icon and name, the chat's title, and a button that sends to this chat
// again.
import { IconClose } from "../../../theme/icons";
import { AgentIcon } from "../../../ui/AgentIcon";
import { agentIcons, findChat, handleChat } from "../../model/collabLookup";
import { useAgentLists } from "../../useCollabLookup";
import { useFleet } from "../../useFleet";
import { destinationTooltip, type Destination } from "../model/mentionPicker";

export function DestinationChip({ destination, agentName, onClear }: { destination: Destination; agentName: string; onClear: () => void }) {
  const title = destination.title.trim() || "Untitled chat";
  const chat = useFleet((m) => findChat(m.liveRows, handleChat(destination.handle)));
  const icons = agentIcons(chat, destination.agent_id || undefined, useAgentLists());
  return (
    <div className="cx-composer-dest" title={destinationTooltip(destination, agentName)} data-composer-destination="">
      <span className="cx-composer-dest-to">{destination.reply_to ? "Reply to" : "To"}</span>
      <AgentIcon name={agentName} light={icons.light} dark={icons.dark} size={16} />
      <span className="cx-composer-dest-agent">{agentName}</span>
      <span className="cx-composer-dest-title">{title}</span>
      <button type="button" className="cx-composer-dest-clear" aria-label={`Don’t send to ${title}`} title={`Don’t send to ${title}`} onClick={onClear}>
        <IconClose size={12} />
      </button>
    </div>
  );
}
