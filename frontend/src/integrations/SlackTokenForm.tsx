// The Slack token form (user or bot token), the Slack status key it updates, the link that
// creates the Slack app from the product's manifest, and the text of a failed Slack command.
// Shared by the Integrations options and the composer's card for a Slack link.
import { useQueryClient } from "@tanstack/react-query";
import { slackConnect } from "../bridge/commands";
import { openExternal } from "../bridge/links";
import { slackStatus as parseSlack } from "../gateway/api/screens";
import { errorText } from "../gateway/model/errors";
import { LinkButton } from "../ui/buttons";
import { integrationErrorMessage } from "./model/integrations";
import { SecretForm } from "./SecretForm";
import { queryKeys } from "../gateway/keys";

export const slackKey = queryKeys.slackStatus();

const manifest = {
  display_information: {
    name: "Palvenor",
    description: "Slack threads as context for your Palvenor chats, and a DM when a chat needs you.",
  },
  features: { bot_user: { display_name: "Palvenor", always_online: false } },
  oauth_config: {
    scopes: {
      user: ["channels:history", "groups:history", "im:history", "mpim:history", "channels:read", "groups:read", "im:read", "mpim:read", "users:read"],
      bot: ["chat:write", "im:write"],
    },
  },
  settings: { org_deploy_enabled: false, socket_mode_enabled: false, token_rotation_enabled: false },
};

export const slackAppLink = `https://api.slack.com/apps?new_app=1&manifest_json=${encodeURIComponent(JSON.stringify(manifest))}`;
export const slackTestText = "Test from Palvenor: this is where a chat that needs you will show up.";

/** The text of a failed Slack or Linear command: the error object's message, else the error text. */
export const commandError = (err: unknown) => integrationErrorMessage(err) ?? errorText(err);

/** A token field and "Connect"; a saved token updates the Slack status and calls `onDone`. With
 * `appLink`, a link under the field creates the Slack app. */
export function SlackTokenForm({ kind, onDone, appLink = false }: { kind: "user" | "bot"; onDone: () => void; appLink?: boolean }) {
  const client = useQueryClient();
  const connect = async (token: string) => {
    client.setQueryData(slackKey, parseSlack(await slackConnect(token)));
    onDone();
  };
  return (
    <SecretForm
      label={kind === "user" ? "Slack user token" : "Slack bot token"}
      placeholder={kind === "user" ? "xoxp-…" : "xoxb-…"}
      connect={connect}
      failText={commandError}
      below={appLink ? <LinkButton onClick={() => void openExternal(slackAppLink)}>Create the Slack app</LinkButton> : null}
    />
  );
}
