// Links pasted into the composer that become references: a Slack message link is read with
// `slack_thread` (a failure leaves a card under the composer: the token form when Slack is not
// connected, else the error, with "Dismiss"; connecting reads the link again); a GitHub issue
// address is fetched through the chat's machine and kept only when it is the pasted issue; a
// Linear address through the native Linear command. Issue failures are silent.
import { useCallback, useState } from "react";
import { linearIssue, slackThread } from "../../../bridge/commands";
import { fullIssue, issueApi } from "../../../gateway/api/issues";
import { slackThread as readSlackThread } from "../../../gateway/api/screens";
import { errorText } from "../../../gateway/model/errors";
import { issueText } from "../../../integrations/model";
import { integrationErrorMessage } from "../../../integrations/model";
import { isObj } from "../../model/json";
import type { IssueReference, MentionReference } from "../../model/mentions";
import { pastedLink, sameGithubIssue } from "../../model/pastedLinks";

export interface SlackLinkFailure {
  url: string;
  pastedAt: number;
  /** Slack has no user token on this device: the card offers the token form. */
  notConnected: boolean;
  message: string;
}

/** Puts the reference in place of the link, when the link is still in the draft. */
type PlaceReference = (link: string, pastedAt: number, reference: MentionReference) => void;

export function usePastedLinks(o: { hostId: string; workspacePath: string; place: PlaceReference }) {
  const { hostId, workspacePath, place } = o;
  const [failure, setFailure] = useState<SlackLinkFailure | null>(null);

  const readSlack = useCallback(
    (url: string, pastedAt: number) => {
      slackThread(url).then(
        (reply) => {
          setFailure((f) => (f?.url === url ? null : f));
          place(url, pastedAt, { type: "slack_reference", ...readSlackThread(reply) });
        },
        (err: unknown) =>
          setFailure({
            url,
            pastedAt,
            notConnected: isObj(err) && err.code === "not_connected",
            message: integrationErrorMessage(err) ?? errorText(err),
          }),
      );
    },
    [place],
  );

  /** A text just pasted at `at`: a link it names is fetched and turned into a reference. */
  const pasted = useCallback(
    (text: string, at: number) => {
      const link = pastedLink(text);
      if (!link) return;
      const pastedAt = at + (text.length - text.trimStart().length);
      if (link.kind === "slack") {
        readSlack(link.url, pastedAt);
        return;
      }
      const fetch =
        link.kind === "linear"
          ? linearIssue(link.key).then(fullIssue)
          : workspacePath === ""
            ? Promise.reject(new Error("no folder"))
            : issueApi.get(hostId, workspacePath, link.number);
      fetch.then(
        (issue) => {
          if (link.kind === "github" && !sameGithubIssue(issue.url, link)) return;
          const reference: IssueReference = {
            type: "issue_reference", provider: issue.provider, key: issue.key, url: issue.url, title: issue.title,
            text: issueText(issue), fetched_at_ms: Date.now(),
          };
          place(link.url, pastedAt, reference);
        },
        () => {},
      );
    },
    [hostId, workspacePath, place, readSlack],
  );

  return {
    pasted,
    failure,
    dismiss: useCallback(() => setFailure(null), []),
    /** Reads the failed link again (after Slack was connected). */
    retry: useCallback(() => {
      if (failure) readSlack(failure.url, failure.pastedAt);
    }, [failure, readSlack]),
  };
}
