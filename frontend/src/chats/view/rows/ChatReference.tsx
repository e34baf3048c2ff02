// Another chat the agent received read-only, as a chip in the transcript: the agent's icon and
// the chat's title, opening what the agent received: who and where, "Open chat" when the page
// knows that chat, the title, the end of the text, and its size and age.
import { relativeTime } from "../../../machines/model";
import { navigate } from "../../../navigation/store";
import { AgentIcon } from "../../../ui/AgentIcon";
import { findChat } from "../../model/collabLookup";
import { useAgentLists } from "../../useCollabLookup";
import { useFleet } from "../../useFleet";
import { kibText } from "../model/format";
import { chatReferenceExcerpt } from "../model/rowTexts";
import { fetchedAt, ReceivedPopover } from "./ReceivedPopover";

const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function ChatReferenceChip({ part }: { part: Record<string, unknown> }) {
  const title = str(part.title);
  const text = str(part.text);
  const sessionId = str(part.session_id);
  const agentId = str(part.agent_id);
  const agent = useAgentLists().flatMap((l) => l).find((a) => a.id === agentId);
  const agentName = agent?.display_name || agentId || "Agent";
  const machine = str(part.machine_name);
  const hostId = useFleet((m) => (sessionId ? findChat(m.liveRows, sessionId)?.hostId ?? "" : ""));
  const fetched = fetchedAt(part);
  return (
    <ReceivedPopover
      label={`Chat ${title}: what the agent received`}
      chip={
        <>
          <AgentIcon name={agentName} light={agent?.icon_light} dark={agent?.icon_dark} size={14} />
          <span>{title}</span>
        </>
      }
      head={machine ? `${agentName} on ${machine}` : agentName}
      align="start"
      sideOffset={6}
      action={(close) =>
        hostId ? (
          <button
            type="button"
            className="cx-issue-link"
            onClick={() => {
              close();
              navigate({ kind: "chat", hostId, sessionId });
            }}
          >
            Open chat
          </button>
        ) : null
      }
      title={title}
      excerpt={chatReferenceExcerpt(text)}
      foot={(now) => `Read-only · ${kibText(text)} KB` + (fetched !== null ? ` · fetched ${relativeTime(fetched, now)}` : "")}
    />
  );
}
