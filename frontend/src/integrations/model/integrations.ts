// Texts of the Integrations tab: the GitHub, Linear and Slack rows.
import { joinNames } from "../../ui/model/words";

export interface SlackIdentity {
  name: string;
  team_name: string;
  team_domain: string;
}

export interface SlackStatus {
  user: SlackIdentity | null;
  bot: SlackIdentity | null;
}

interface LinearStatus {
  connected: boolean;
  user_name: string | null;
  org_name: string | null;
}

export interface GithubStatus {
  cli: "ready" | "signed_out" | "missing";
  login: string | null;
  repo: string | null;
  detail: string | null;
}

/** Linear's settings page where personal API keys are made. */
export const linearKeysPage = "https://linear.app/settings/account/security";
export const tooOldForGithub = "This machine's Palvenor is too old for GitHub issues. Update it to use them.";

export function linearHint(s: LinearStatus): string {
  if (!s.connected) return "Not connected";
  if (s.user_name && s.org_name) return `Connected as ${s.user_name} (${s.org_name})`;
  if (s.user_name) return `Connected as ${s.user_name}`;
  if (s.org_name) return `Connected to ${s.org_name}`;
  return "Connected";
}

export function slackHint(s: SlackStatus, ownDmMachines: string[] = []): string {
  const { user, bot } = s;
  if (user && bot) {
    const base = `Connected as ${user.name} (${user.team_name})`;
    return ownDmMachines.length > 0 ? `${base}. DMs from ${joinNames(ownDmMachines)}` : base;
  }
  if (user) return `Connected as ${user.name} (${user.team_name}). DMs aren't set up.`;
  if (bot) return `DMs from ${bot.name} (${bot.team_name}). Threads aren't set up.`;
  return "Not connected";
}

/** The Slack row's tooltip: which machines send their own DMs and which need a gateway update. */
export function slackDmsTooltip(own: string[], needUpdate: string[]): string {
  const lines: string[] = [];
  if (own.length > 0) lines.push(`${joinNames(own)} ${own.length === 1 ? "sends its" : "send their"} own DMs, even with this device closed.`);
  if (needUpdate.length > 0) {
    lines.push(`${joinNames(needUpdate)} ${needUpdate.length === 1 ? "needs" : "need"} a gateway update; this device sends those while Palvenor runs.`);
  }
  return lines.join("\n");
}

interface MachineGithub {
  name: string;
  status: GithubStatus | null;
  error: string | null;
}

function oneMachine(m: MachineGithub): string {
  if (m.status === null) return m.error ? "couldn't check" : "checking…";
  if (m.status.cli === "ready") return m.status.login ? `signed in as ${m.status.login}` : "signed in";
  return m.status.cli === "signed_out" ? "gh not signed in" : "gh not installed";
}

/** The GitHub row's hint and tooltip over the connected machines. */
export function githubHint(machines: MachineGithub[]): { hint: string; tooltip: string; ready: boolean } {
  if (machines.length === 0) return { hint: "No machine connected", tooltip: "", ready: false };
  const lines = machines.map((m) => `${m.name}: ${oneMachine(m)}`);
  const tooltip = lines.join("\n");
  if (machines.some((m) => m.status === null && m.error === null)) return { hint: "Checking gh…", tooltip, ready: false };
  if (machines.every((m) => m.status?.cli === "ready")) {
    const logins = [...new Set(machines.map((m) => m.status?.login).filter((l): l is string => !!l))];
    const who = logins.length > 0 ? `Signed in as ${logins.join(", ")}` : "Signed in";
    return { hint: machines.length > 1 ? `${who} on ${machines.length} machines` : who, tooltip, ready: true };
  }
  return { hint: lines.join(" · "), tooltip, ready: false };
}

/** Whether a gateway's detail only says again what the state says ("The GitHub CLI (gh) is not
 * installed on this machine." beside "gh isn't installed"). */
function merelyRepeats(cli: GithubStatus["cli"], detail: string): boolean {
  const sentence = detail.toLowerCase().replace(/[’]/g, "'").replace(/\.$/, "");
  const said = cli === "signed_out" ? /\b(isn't|is not|not) (signed|logged) in\b/ : /\b(isn't|is not|not) installed\b/;
  if (!said.test(sentence)) return false;
  // What is left once the state and the usual words around it are taken out.
  const rest = sentence.replace(said, "").replace(/\b(the|github|cli|gh|\(gh\)|on|this|machine|is|here)\b/g, "").replace(/[^a-z]+/g, "");
  return rest === "";
}

/** One machine's line in the GitHub dialog. */
export function githubDialogLine(s: GithubStatus): string {
  const base =
    s.cli === "ready" ? (s.login ? `Signed in as ${s.login}` : "Signed in") : s.cli === "signed_out" ? "gh isn't signed in" : "gh isn't installed";
  const detail = s.detail?.trim() ?? "";
  if (s.cli === "ready" || detail === "" || merelyRepeats(s.cli, detail)) return base;
  return `${base}. ${detail}`;
}

/** The message of a Slack or Linear error object ({code, message}), else null. */
export function integrationErrorMessage(err: unknown): string | null {
  if (typeof err !== "object" || err === null) return null;
  const e = err as Record<string, unknown>;
  return typeof e.code === "string" && typeof e.message === "string" ? e.message : null;
}
