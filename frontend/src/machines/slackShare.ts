// Slack direct messages about chats, and the bot handed to every connected machine so that a
// machine can send them itself; switched off, the machines are told to forget it.
import { QueryObserver, type QueryClient } from "@tanstack/query-core";
import { createStore } from "zustand/vanilla";
import { z } from "zod";
import { slackNotify as sendNotify, slackShare, slackStatus } from "../bridge/commands";
import { slackApi } from "../gateway/api/slack";
import { slackStatus as parseSlack } from "../gateway/api/screens";
import { errorText, isMethodNotFound } from "../gateway/model/errors";
import { settingsStore } from "../storage/settings";
import { hostConnectionStore } from "../stores/hostConnection";
import { healthOf } from "../stores/model/hostConnection";
import { registryStore } from "./registry";
import { shareAction, shareName, sharing, slackConnected, slackMessage, type NotifyInfo, type NotifyKind } from "./model/slack";
import { queryKeys } from "../gateway/keys";

type HostSlack = "unsupported" | { configured: boolean };
export const slackHostsStore = createStore<{ byHost: Record<string, HostSlack> }>(() => ({ byHost: {} }));

export const slackStatusKey = queryKeys.slackStatus();
export const slackStatusQuery = { queryKey: slackStatusKey, queryFn: async () => parseSlack(await slackStatus()), staleTime: Infinity, retry: false } as const;
const hostAnswerSchema = z.object({ configured: z.boolean().catch(false) }).catch({ configured: false });
const shareDelayMs = 1500;

const setHost = (host: string, v: HostSlack) => {
  const { byHost } = slackHostsStore.getState();
  slackHostsStore.setState({ byHost: { ...byHost, [host]: v } });
};

/** Whether a machine sends its own Slack messages (it holds the bot). */
export function sendsOwnMessages(host: string): boolean {
  const s = slackHostsStore.getState().byHost[host];
  return s !== undefined && s !== "unsupported" && s.configured;
}

let queryClient: QueryClient | null = null;

/** Sends the user a direct message about a chat, unless its machine sends its own. Failures are logged. */
export async function notifySlack(kind: NotifyKind, info: NotifyInfo & { hostId: string }): Promise<void> {
  if (sendsOwnMessages(info.hostId)) return;
  const text = slackMessage(kind, info, settingsStore.getState().settings.slackNotify);
  if (text === null) return;
  try {
    const status = queryClient ? await queryClient.fetchQuery(slackStatusQuery) : parseSlack(await slackStatus());
    if (!slackConnected(status)) return;
    await sendNotify(text);
  } catch (err) {
    console.warn("Could not send the Slack DM", errorText(err));
  }
}

async function apply(action: "share" | "clear" | "read", host: string, machine: string | null): Promise<void> {
  try {
    const answer =
      action === "share" ? await slackShare(host, machine) : action === "clear" ? await slackApi.clear(host) : await slackApi.status(host);
    setHost(host, hostAnswerSchema.parse(answer));
  } catch (err) {
    if (isMethodNotFound(err)) setHost(host, "unsupported");
    else console.warn(`Slack DMs on ${host}:`, errorText(err));
  }
}

function upHosts(): Array<{ host: string; machine: string | null }> {
  const { conn } = hostConnectionStore.getState();
  return registryStore
    .getState()
    .hosts.filter((h) => healthOf(conn[h.id]) === "up")
    .map((h) => ({ host: h.id, machine: shareName(h.id, h.label) }));
}

/** Follows the Slack status, the setting and the machines that are up; returns the stop. */
export function startSlackSharing(client: QueryClient): () => void {
  queryClient = client;
  const observer = new QueryObserver(client, slackStatusQuery);
  let last: string | null = null;
  let wasOn = false;
  let pending: ReturnType<typeof setTimeout> | null = null;
  const follow = () => {
    const status = observer.getCurrentResult().data;
    if (!status) return;
    const s = sharing(status, settingsStore.getState().settings.slackNotify);
    const hosts = upHosts();
    const key = JSON.stringify([s.on, s.fingerprint, hosts]);
    if (key === last) return;
    last = key;
    const action = shareAction(wasOn, s.on);
    wasOn = s.on;
    if (pending) clearTimeout(pending);
    pending = null;
    if (action === "clear") {
      for (const h of hosts) void apply("clear", h.host, h.machine);
      return;
    }
    pending = setTimeout(() => {
      pending = null;
      for (const h of hosts) void apply(action, h.host, h.machine);
    }, shareDelayMs);
  };
  const offs = [observer.subscribe(follow), settingsStore.subscribe(follow), hostConnectionStore.subscribe(follow), registryStore.subscribe(follow)];
  follow();
  return () => {
    for (const off of offs) off();
    if (pending) clearTimeout(pending);
    if (queryClient === client) queryClient = null;
  };
}
