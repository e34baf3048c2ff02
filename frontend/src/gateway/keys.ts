// The query keys of the page's server state, from one factory: `useQuery`, `invalidateQueries`
// and `setQueryData` take them from here alike. Each family is its name then its parts; a family
// called with fewer parts is the prefix that matches all of its longer keys (every host, say).
// The names are also those the stored query cache files entries under: they do not change.
import type { QueryKey } from "@tanstack/query-core";

const family =
  <Parts extends unknown[]>(name: string) =>
  (...parts: Partial<Parts>): QueryKey =>
    [name, ...parts];

export const queryKeys = {
  // The chat lists and the projects of each machine.
  sessions: family<[host: string]>("sessions"),
  workspaces: family<[host: string]>("workspaces"),
  newChatChats: family<[host: string]>("newchat.chats"),
  sessionCheckouts: family<[host: string, session: string, part: "diffs"]>("session.checkouts"),
  // Agents, their runtimes, skills and usage.
  agents: family<[host: string]>("agents.list"),
  vantrelStatus: family<[host: string]>("vantrel.status"),
  vantrelModels: family<[host: string, vantrel: string, folder: string | null]>("vantrel.models"),
  vantrelUsage: family<[host: string, vantrel: string, account: string]>("vantrel.usage"),
  vantrelAccounts: family<[host: string | null, vantrel: string | null]>("vantrel.accounts_list"),
  skills: family<[host: string]>("skills.list"),
  mcpServers: family<[host: string]>("skills.mcp_list"),
  usageSettings: family<[host: string]>("usage.settings"),
  usageSummary: family<[host: string, groupBy: string, fromMs: number, utcOffsetMin: number]>("usage.summary"),
  // Files and worktrees.
  folder: family<[host: string, path: string | null, fallback: "or home"]>("fs.list"),
  worktrees: family<[host: string, folder: string]>("worktree.list"),
  worktreeDiff: family<[host: string, worktree: string, base: string | null]>("worktree.diff"),
  worktreeReviewDiff: family<[host: string, worktree: string | null, base: string | null]>("worktree.review-diff"),
  worktreeChoice: family<[host: string | null, folder: string | null]>("worktree.choice"),
  unattachedWorktrees: family<[host: string, folder: string]>("worktree.unattached"),
  hiddenWorktrees: family<[host: string, folder: string]>("worktree.hidden"),
  // Reviews and approvals.
  reviewQueue: family<[host: string]>("review.queue"),
  reviews: family<[host: string, session: string]>("review.list"),
  reviewDiff: family<[host: string, session: string, worktree: string | null, base: string | null]>("review.diff"),
  reviewComments: family<[host: string, session: string]>("review.comment_list"),
  pendingApprovals: family<[host: string]>("approval.pending"),
  // Collaboration.
  collabAgents: family<[host: string]>("collab.agents"),
  collabIdentity: family<[host: string]>("collab.identity"),
  collabChats: family<[host: string, session: string, query: string]>("collab.chats"),
  collabTree: family<[host: string, session: string]>("collab.tree"),
  collabSettings: family<[host: string]>("collab.settings"),
  collabLinks: family<[host: string]>("collab.links"),
  collabWhoami: family<[host: string, session: string]>("collab.whoami"),
  // Issues.
  issue: family<[host: string, path: string, number: number | null]>("issue.get"),
  issueStatus: family<[host: string, path: string]>("issue.status"),
  issueList: family<[host: string, path: string, query: string | null, mine: boolean]>("issue.list"),
  issueState: family<[provider: string | undefined, host: string, path: string, key: string | undefined]>("issue.state"),
  // The machine itself.
  systemStatus: family<[host: string]>("system-status"),
  pushDevices: family<[host: string]>("push.list"),
  // The native side's own state: machines, account, backend, integrations, editors, history.
  hosts: () => ["sidebar", "hosts"] as QueryKey,
  account: family<[]>("account"),
  accountMachines: family<[]>("account-machines"),
  backend: family<[]>("backend"),
  linearStatus: family<[]>("linear.status"),
  linearIssues: family<[query: string | null, mine: boolean]>("linear.issues"),
  linearIssue: family<[key: string | null]>("linear.issue"),
  slackStatus: family<[]>("slack.status"),
  editors: family<[]>("editor.list"),
  editorSsh: family<[]>("editor.ssh_status"),
  historyStatus: family<[]>("history-status"),
  voiceUsage: family<[]>("voice-usage"),
};
