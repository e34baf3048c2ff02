// The chip of a reference in a user message (an issue, a Slack message, another chat), shared
// by the transcript's message rows and the pinned request; null for any other part.
import type { ReactNode } from "react";
import { IssueReferenceChip } from "../../issues/IssueReference";
import { SlackReferenceChip } from "./SlackReference";
import { ChatReferenceChip } from "./ChatReference";

export function referenceChip(part: Record<string, unknown>, key: number): ReactNode {
  switch (part.type) {
    case "issue_reference":
      return <IssueReferenceChip key={key} part={part} />;
    case "slack_reference":
      return <SlackReferenceChip key={key} part={part} />;
    case "chat_reference":
      return <ChatReferenceChip key={key} part={part} />;
    default:
      return null;
  }
}
