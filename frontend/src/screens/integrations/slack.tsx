// Slack: the status query, the Connect Slack dialog and the "Slack DMs" row.
import { useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { slackDisconnect, slackNotify } from "../../bridge/commands";
import { openExternal } from "../../bridge/links";
import { slackStatus as parseSlack } from "../../gateway/api/screens";
import { settingsStore } from "../../storage/settings";
import { useSettings } from "../../ui/hooks";
import { LinkButton, TextButton } from "../../ui/buttons";
import { useSingleFlight } from "../../ui/singleFlight";
import { Row, SteppedDialog, Switch } from "../../ui/kit";
import { Confirm } from "../../ui/Confirm";
import type { SlackStatus } from "../../integrations/model";
import { commandError, slackAppLink, slackKey, slackTestText, SlackTokenForm } from "../../integrations";
import { slackStatusQuery } from "../../machines";

export { commandError } from "../../integrations";

export function useSlackStatus() {
  return useQuery(slackStatusQuery);
}

export function ConnectSlackDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const status = useSlackStatus();
  const s: SlackStatus = status.data ?? { user: null, bot: null };
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState("");
  const test = async () => {
    setSending(true);
    setSent("");
    try {
      await slackNotify(slackTestText);
      setSent("Sent. Look for a DM from Palvenor in Slack.");
    } catch (err) {
      setSent(commandError(err));
    } finally {
      setSending(false);
    }
  };
  return (
    <SteppedDialog
      open={open}
      onOpenChange={onOpenChange}
      title="Connect Slack"
      description="Read a Slack thread you paste into a chat, and get a DM when a chat needs you. The tokens stay on this device."
      steps={[
        {
          text: "Create the Palvenor app in Slack and install it to your workspace.",
          done: s.user !== null || s.bot !== null,
          body: (
            <div>
              <LinkButton onClick={() => void openExternal(slackAppLink)}>Create the Slack app</LinkButton>
            </div>
          ),
        },
        {
          text: "Paste the User OAuth Token from its OAuth & Permissions page.",
          done: s.user !== null,
          body: s.user ? (
            <div className="cx-note">
              Reading as {s.user.name} ({s.user.team_name}).
            </div>
          ) : (
            <SlackTokenForm kind="user" onDone={() => {}} />
          ),
        },
        {
          text: "For DMs, paste the Bot User OAuth Token from the same page.",
          done: s.bot !== null,
          body: s.bot ? (
            <div className="cx-note">
              DMs from {s.bot.name} ({s.bot.team_name}).{" "}
              {s.user ? (
                <TextButton size={24} disabled={sending} onClick={() => void test()}>
                  {sending ? "Sending…" : "Send a test DM"}
                </TextButton>
              ) : null}
              {sent ? <div role="status">{sent}</div> : null}
            </div>
          ) : (
            <SlackTokenForm kind="bot" onDone={() => {}} />
          ),
        },
      ]}
      footer={
        <TextButton size={28} onClick={() => onOpenChange(false)}>
          {s.user !== null || s.bot !== null ? "Done" : "Cancel"}
        </TextButton>
      }
    />
  );
}

export function DisconnectDialog({ service, body, open, onOpenChange, disconnect }: {
  service: string;
  body: string;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  disconnect: () => Promise<void>;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = useSingleFlight(async () => {
    setBusy(true);
    setError("");
    try {
      await disconnect();
      onOpenChange(false);
    } catch (err) {
      setError(commandError(err));
    } finally {
      setBusy(false);
    }
  });
  return (
    <Confirm
      open={open}
      onCancel={() => {
        setError("");
        onOpenChange(false);
      }}
      title={`Disconnect ${service}?`}
      body={error ? <span className="cx-hot" role="alert">{error}</span> : body}
      action="Disconnect"
      busyAction="Disconnecting…"
      busy={busy}
      danger
      onConfirm={() => void run()}
    />
  );
}

export function useSlackDisconnect() {
  const client = useQueryClient();
  return async () => {
    const status = parseSlack(await slackDisconnect(null));
    client.setQueryData(slackKey, status);
  };
}

/** The "Slack DMs" row of the Notifications tab. */
export function SlackDmsRow() {
  const status = useSlackStatus();
  const settings = useSettings();
  const [open, setOpen] = useState(false);
  const s = status.data;
  const both = s?.user != null && s?.bot != null;
  const one = s !== undefined && (s.user !== null) !== (s.bot !== null);
  return (
    <>
      {both ? (
        <Row label="Send Slack DMs" hint="A DM from the Palvenor Slack app for the same events, sent by each chat's machine.">
          <Switch label="Send Slack DMs" checked={settings.slackNotify} onChange={(on) => settingsStore.getState().update({ slackNotify: on })} />
        </Row>
      ) : (
        <Row label="Slack DMs" hint="Connect Slack with both tokens to get these as Slack DMs too.">
          <TextButton size={28} disabled={!s} onClick={() => setOpen(true)}>
            {one ? "Finish setup" : "Connect Slack"}
          </TextButton>
        </Row>
      )}
      <ConnectSlackDialog open={open} onOpenChange={setOpen} />
    </>
  );
}
