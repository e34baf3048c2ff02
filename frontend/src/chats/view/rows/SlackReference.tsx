// A Slack thread the agent received, as a chip in the transcript: its channel and title,
// opening "What the agent received": the channel, "Open in Slack", the title, the first
// messages, and how many messages of the thread, how much text and when it was read.
import { useId, useState } from "react";
import { isWebAddress, openExternal } from "../../../bridge/links";
import { relativeTime } from "../../../machines/model/texts";
import { Popover } from "../../../ui/menu";
import { kibText } from "../model/format";
import "../../issues/issues.css";
import { receivedMessages, slackCount, slackExcerpt } from "../model/slackThread";

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const count = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? Math.floor(v) : null);

export function SlackReferenceChip({ part }: { part: Record<string, unknown> }) {
  const [open, setOpenState] = useState(false);
  const [now, setNow] = useState(0);
  const setOpen = (o: boolean) => {
    if (o) setNow(Date.now());
    setOpenState(o);
  };
  const toggle = `slack-${useId()}`;
  const channel = str(part.channel);
  const title = str(part.title);
  const text = str(part.text);
  const url = str(part.url);
  const received = receivedMessages(text);
  const total = count(part.message_count) ?? received;
  const fetched = typeof part.fetched_at_ms === "number" && Number.isFinite(part.fetched_at_ms) ? part.fetched_at_ms : null;
  return (
    <Popover
      id={toggle}
      open={open}
      onOpenChange={setOpen}
      label="What the agent received"
      anchor={
        <button type="button" className="cx-ref-chip" data-cx-pop-toggle={toggle} aria-label={`Slack ${channel}: ${title}: what the agent received`} onClick={() => setOpen(!open)}>
          {`Slack ${channel}: ${title}`}
        </button>
      }
    >
      <div className="cx-issue-panel">
        <div className="cx-issue-head">
          <span className="cx-issue-key">{channel}</span>
          {isWebAddress(url) ? (
            <button type="button" className="cx-issue-link" onClick={() => void openExternal(url)}>
              Open in Slack
            </button>
          ) : null}
        </div>
        <h4 className="cx-issue-title">{title}</h4>
        <p className="cx-issue-excerpt cx-slack-excerpt">{slackExcerpt(text)}</p>
        <p className="cx-issue-foot">
          {`What the agent received: ${slackCount(Math.min(received, total), total)} · ${kibText(text)} KB`}
          {fetched !== null ? ` · fetched ${relativeTime(fetched, now)}` : ""}
        </p>
      </div>
    </Popover>
  );
}
