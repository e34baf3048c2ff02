// The machine side's background engines, started once per page load by the application root:
// the host registry, gateway updates and update notices, editor names, skill sync, Slack sharing and the account's events.
import { useEffect } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { refreshAgentRuntime } from "../gateway/queries";
import { useAccountEvents } from "./account";
import { startAppUpdates } from "./appUpdates";
import { onJobsFinished } from "./jobs";
import { startEditorNames } from "./paired";
import { startRegistry } from "./registry";
import { startSkillSync } from "./skillSync";
import { startSlackSharing } from "./slackShare";
import { startUpdateNotices } from "./updateNotices";
import { startUpdates } from "./updates";

export function MachineEngines() {
  const client = useQueryClient();
  useEffect(() => startRegistry(), []);
  useEffect(() => startAppUpdates(), []);
  useEffect(() => startUpdates(client), [client]);
  useEffect(() => startUpdateNotices(), []);
  useEffect(() => startEditorNames(), []);
  useEffect(() => startSkillSync(client), [client]);
  useEffect(() => startSlackSharing(client), [client]);
  useEffect(() => onJobsFinished((host) => void refreshAgentRuntime(client, host)), [client]);
  useAccountEvents();
  return null;
}
