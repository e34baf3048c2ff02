// A machine's agents (`agents.list`) and their runtimes (`vantrel.*`): what is installed and
// signed in, the models, the accounts and their usage, and the install and sign-in jobs.
import type { QueryClient } from "@tanstack/query-core";
import { agentIcons, fieldReply, listReply, request, wholeReply } from "../client";
import { isUnknownParam } from "../model/errors";
import { agentsReply, readReply, replyAny } from "../model/replies";
import { queryKeys } from "../keys";
import { accountsList, type AccountsList } from "./screens";

type Result = Record<string, unknown>;

/** Hosts that rejected `fresh` on `vantrel.models`. */
const noFreshHosts = new Set<string>();

async function models(host: string, given: { vantrel: string; workspace_path?: string }, fresh: boolean): Promise<Result> {
  if (fresh && !noFreshHosts.has(host)) {
    try {
      return await wholeReply(host, "vantrel.models", { ...given, fresh: true });
    } catch (err) {
      if (!isUnknownParam(err, "fresh")) throw err;
      noFreshHosts.add(host);
    }
  }
  return wholeReply(host, "vantrel.models", { ...given });
}

export const agentApi = {
  /** The agents, whose icons are kept for the chats that name them. */
  list: (host: string) =>
    request(host, "agents.list", {}).then((r) => {
      const read = readReply("agents.list", agentsReply, r);
      agentIcons.learn(host, read.agents);
      return read;
    }),
  status: (host: string) => listReply(host, "vantrel.status", {}, "vantrels"),
  /** The models; `fresh` asks the runtime again, unless the machine does not know the param. */
  models: (host: string, given: { vantrel: string; workspace_path?: string }, fresh = false) => models(host, given, fresh),
  usage: (host: string, given: { vantrel: string; account?: string }) => wholeReply(host, "vantrel.usage", given),
  install: (host: string, given: { vantrel: string }) => wholeReply(host, "vantrel.install", given),
  uninstall: (host: string, given: { vantrel: string }) => wholeReply(host, "vantrel.uninstall", given),
  signIn: (host: string, given: { vantrel: string }) => wholeReply(host, "vantrel.auth_login", given),
  installJobs: (host: string) => listReply(host, "vantrel.install_status", {}, "jobs"),
  uninstallJobs: (host: string) => listReply(host, "vantrel.uninstall_status", {}, "jobs"),
  signInJobs: (host: string) => listReply(host, "vantrel.auth_login_status", {}, "jobs"),
  setSecret: (host: string, given: { vantrel: string; method: string; secret: string }) =>
    fieldReply(host, "vantrel.auth_set", given, "status", replyAny),
  clearSecret: (host: string, vantrel: string) => fieldReply(host, "vantrel.auth_clear", { vantrel }, "status", replyAny),
  signOut: (host: string, vantrel: string) => request(host, "vantrel.auth_logout", { vantrel }),
  accounts: (host: string, vantrel: string) => wholeReply(host, "vantrel.accounts_list", { vantrel }),
  addAccount: (host: string, given: { vantrel: string; name: string; method: string; secret: string | null }) =>
    wholeReply(host, "vantrel.accounts_add", given),
  removeAccount: (host: string, vantrel: string, account: string) =>
    wholeReply(host, "vantrel.accounts_remove", { vantrel, account }),
  setDefaultAccount: (host: string, vantrel: string, account: string) =>
    wholeReply(host, "vantrel.accounts_set_default", { vantrel, account }),
};

// The account changes whose answer is the agent's account list: the cache keeps only the read
// list, never what a form sent.
const putAccounts = (client: QueryClient, host: string, agent: string, reply: unknown) =>
  client.setQueryData<AccountsList>(queryKeys.vantrelAccounts(host, agent), accountsList(reply));

export async function addAgentAccount(
  client: QueryClient,
  host: string,
  given: { vantrel: string; name: string; method: string; secret: string | null },
): Promise<void> {
  putAccounts(client, host, given.vantrel, await agentApi.addAccount(host, given));
}

/** The account shows as the default at once, then the list that comes back; refused, the
 * list is put back. */
export async function setDefaultAgentAccount(client: QueryClient, host: string, agent: string, account: string): Promise<void> {
  const key = queryKeys.vantrelAccounts(host, agent);
  const before = client.getQueryData<AccountsList>(key);
  if (before) client.setQueryData<AccountsList>(key, { ...before, default_account: account });
  try {
    putAccounts(client, host, agent, await agentApi.setDefaultAccount(host, agent, account));
  } catch (err) {
    if (before) client.setQueryData(key, before);
    throw err;
  }
}
