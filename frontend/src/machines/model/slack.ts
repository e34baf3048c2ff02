// Slack direct messages about chats and the rules for handing the bot to machines: message
// texts, Slack message links, and what a change of the inputs asks of the machines.

export type NotifyKind = "attention" | "completed" | "failed";
const kindTexts: Record<NotifyKind, string> = { attention: "needs your input on", completed: "finished on", failed: "failed on" };

const escapeSlack = (t: string) => t.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
const boldSlack = (t: string) => `*${escapeSlack(t.replace(/\*/g, "").trim())}*`;

export interface NotifyInfo {
  title?: string | null;
  machine?: string | null;
  agent?: string | null;
}

/** The direct message for a chat, or null while Slack notifications are off. */
export function slackMessage(kind: NotifyKind, info: NotifyInfo, on: boolean): string | null {
  if (!on) return null;
  const title = info.title?.trim() || "New chat";
  const machine = info.machine?.trim() || "a machine";
  const bold = (t: string) => (boldSlack(t) === "**" ? boldSlack("New chat") : boldSlack(t));
  let text = `${bold(title)} ${kindTexts[kind]} ${boldSlack(machine)}`;
  const agent = info.agent?.trim();
  if (agent) text += ` · ${escapeSlack(agent)}`;
  return text;
}

const slackLink = /^https:\/\/([a-z0-9][a-z0-9-]*)\.(?:enterprise\.)?slack\.com\/archives\/[A-Z0-9]+\/p\d{16}(?:\?\S*)?$/i;

/** A Slack message link: the trimmed link and its workspace, or null. */
export function parseSlackLink(text: string): { url: string; workspace: string } | null {
  const url = text.trim();
  const m = slackLink.exec(url);
  if (!m || m[1]!.toLowerCase() === "enterprise") return null;
  return { url, workspace: m[1]!.toLowerCase() };
}

interface Identity {
  name: string;
  team_name: string;
}

interface SlackIdentities {
  user: Identity | null;
  bot: Identity | null;
}

export const slackConnected = (s: SlackIdentities) => s.user !== null && s.bot !== null;

/** Sharing is on with notifications on and both identities; the fingerprint names them. */
export function sharing(s: SlackIdentities, notify: boolean): { on: boolean; fingerprint: string } {
  const on = notify && slackConnected(s);
  return { on, fingerprint: on ? [s.bot!.name, s.user!.name, s.user!.team_name].join("|") : "" };
}

type ShareAction = "share" | "clear" | "read";
export const shareAction = (wasOn: boolean, on: boolean): ShareAction => (on ? "share" : wasOn ? "clear" : "read");

/** The machine name handed over with the bot: none for this computer or a blank label. */
export const shareName = (host: string, label: string) => (host === "local" || label.trim() === "" ? null : label.trim());
