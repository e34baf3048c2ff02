// The card under the composer for a pasted Slack link that could not be read: the Slack user
// token form when Slack is not connected (connecting reads the link again), else the error;
// "Dismiss" drops the card and leaves the pasted link as text.
import { LinkButton } from "../../../ui/buttons";
import { SlackTokenForm } from "../../../integrations";
import type { SlackLinkFailure } from "./usePastedLinks";

export function SlackLinkCard({ failure, onRetry, onDismiss }: { failure: SlackLinkFailure; onRetry: () => void; onDismiss: () => void }) {
  return (
    <div className="cx-composer-card" role="group" aria-label="Slack link">
      {failure.notConnected ? (
        <>
          <div>Connect Slack to read this thread.</div>
          <SlackTokenForm kind="user" appLink onDone={onRetry} />
        </>
      ) : (
        <div role="alert">{failure.message}</div>
      )}
      <div>
        <LinkButton onClick={onDismiss}>Dismiss</LinkButton>
      </div>
    </div>
  );
}
