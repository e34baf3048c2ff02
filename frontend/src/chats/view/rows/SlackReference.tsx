// A Slack thread the agent received, as a chip in the transcript: its channel and title,
// opening "What the agent received": the channel, "Open in Slack", the title, the first
// messages, and how many messages of the thread, how much text and when it was read.
import { isWebAddress, openExternal } from "../../../bridge/links";
import { relativeTime } from "../../../machines/model";
import { kibText } from "../model/format";
import { receivedMessages, slackCount, slackExcerpt } from "../model/slackThread";
import { fetchedAt, ReceivedPopover } from "./ReceivedPopover";

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const count = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? Math.floor(v) : null);

export function SlackReferenceChip({ part }: { part: Record<string, unknown> }) {
  const channel = str(part.channel);
  const title = str(part.title);
  const text = str(part.text);
  const url = str(part.url);
  const received = receivedMessages(text);
  const total = count(part.message_count) ?? received;
  const fetched = fetchedAt(part);
  return (
    <ReceivedPopover
      label={`Slack ${channel}: ${title}: what the agent received`}
      chip={`Slack ${channel}: ${title}`}
      head={channel}
      action={() =>
        isWebAddress(url) ? (
          <button type="button" className="cx-issue-link" onClick={() => void openExternal(url)}>
            Open in Slack
          </button>
        ) : null
      }
      title={title}
      excerpt={slackExcerpt(text)}
      excerptClassName="cx-slack-excerpt"
      foot={(now) =>
        `What the agent received: ${slackCount(Math.min(received, total), total)} · ${kibText(text)} KB` +
        (fetched !== null ? ` · fetched ${relativeTime(fetched, now)}` : "")
      }
    />
  );
}
