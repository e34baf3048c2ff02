// The composer's outside handle: what other parts of a screen put into it (an issue, a text, a
// destination), and the reference an attached issue becomes.
import { issueText, type FullIssue } from "../../../integrations/model";
import type { MentionReference } from "../../model/mentions";
import type { Destination } from "../model/mentionPicker";

export interface ComposerHandle {
  /** Adds the issue as a reference token at the end of the draft. */
  attachIssue(issue: FullIssue): void;
  /** Appends the text to the draft, after a blank. */
  insertText(text: string): void;
  /** Addresses the next message to another chat, and puts the caret at the end of the focused box. */
  setDestination(destination: Destination): void;
}

/** The reference token of an issue: what the agent receives, as fetched now. */
export const issueReference = (i: FullIssue, fetchedAtMs: number): MentionReference => ({
  type: "issue_reference", provider: i.provider, key: i.key, url: i.url, title: i.title, text: issueText(i), fetched_at_ms: fetchedAtMs,
});
