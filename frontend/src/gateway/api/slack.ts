// The machine's Slack DM link (`slack.status`, `slack.clear`); the answer is read by the caller.
import { request } from "../client";

export const slackApi = {
  status: (host: string) => request(host, "slack.status", {}),
  clear: (host: string) => request(host, "slack.clear", {}),
};
