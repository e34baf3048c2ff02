// Texts of the Agents tab: usage windows, versions, badges and summaries.
import { relativeTime } from "../../machines/model";
import { isRed, pctText, usageWindowTable, windowsOf, type Usage, type WindowKey } from "../../machines/model";

// One table of usage windows for the status bar and this tab.
type UsageWindows = Usage;

export const usageWindows: ReadonlyArray<{ id: WindowKey; label: string; short: string }> = usageWindowTable.map(
  ({ key, label, short }) => ({ id: key, label, short }),
);

export type WindowId = WindowKey;

export function windowValue(u: UsageWindows | null | undefined, id: WindowId): { pct: number; resetsAt: number | null } | null {
  const w = windowsOf(u).find((x) => x.key === id);
  return w ? { pct: w.pct, resetsAt: w.resetsAtMs } : null;
}

/** The usage windows that at least one signed-in agent reports, in display order: the columns
 * of a machine's agent rows. */
export function reportedWindows(reports: ReadonlyArray<{ signedIn: boolean; usage: UsageWindows | null | undefined }>): WindowId[] {
  return usageWindows.filter((w) => reports.some((r) => r.signedIn && windowValue(r.usage, w.id) !== null)).map((w) => w.id);
}

/** The width a row's actions take: the subscription link, the sign-in button and the menu, with
 * their gaps. */
const actionWidths = { subscription: { small: 24, large: 98 }, signIn: 66, menu: 22, gap: 10 };

/** The actions column of a machine's agent rows: the widest row's actions, so that every row's
 * usage columns line up. */
export function actionsColumnWidth(rows: ReadonlyArray<{ subscription: boolean; signIn: boolean; menu: boolean }>, small: boolean): number {
  let widest = 0;
  for (const r of rows) {
    const parts = [
      r.subscription ? (small ? actionWidths.subscription.small : actionWidths.subscription.large) : 0,
      r.signIn ? actionWidths.signIn : 0,
      r.menu ? actionWidths.menu : 0,
    ].filter((w) => w > 0);
    const width = parts.reduce((a, b) => a + b, 0) + actionWidths.gap * Math.max(0, parts.length - 1);
    widest = Math.max(widest, width);
  }
  return widest;
}

/** The version reduced to its first dotted number, with an optional "-" or "+" suffix. */
export function shortVersion(version: string): string {
  const m = /\d+(?:\.\d+)*(?:[-+][0-9A-Za-z.]+)?/.exec(version);
  return m ? m[0] : version;
}

const rateLimitDetail = /rate[- ]limit windows?/i;

/** The detail shown for a usage report without windows. */
export function usageDetail(detail: string): string {
  return rateLimitDetail.test(detail) ? "Doesn't report usage." : detail;
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** The account's usage in one line: "5h 12% · Week 40%", or what it says instead. */
export function accountUsageLine(u: UsageWindows | null | undefined, detail: string): { text: string; hot: boolean } {
  const parts = windowsOf(u);
  if (parts.length > 0) {
    return { text: parts.map((w) => `${w.short} ${pctText(w.pct)}`).join(" · "), hot: parts.some((w) => isRed(w.pct)) };
  }
  if (/api billing/i.test(detail)) return { text: "API billing", hot: false };
  return { text: usageDetail(detail), hot: false };
}

/** The account name limit of the add form. */
export const accountNameMax = 40;

/** The confirmation of signing an account out or removing it, by account kind. */
export function removalTexts(kind: string, a: { agent: string; machine: string; name: string; command: string | null }): {
  title: string; body: string; button: string; busy: string; done: string;
} {
  const signOut = `Sign ${a.agent} out on ${a.machine}?`;
  const done = `${a.agent} signed out on ${a.machine}`;
  if (kind === "named") {
    return {
      title: `Remove ${a.name} from ${a.machine}?`,
      body: `The gateway forgets this ${a.agent} account. Chats on it move to the default account on their next start.`,
      button: "Remove", busy: "Removing…", done: `Removed ${a.name}`,
    };
  }
  if (kind === "held") {
    return {
      title: signOut,
      body: `The gateway forgets the ${a.name.toLowerCase()} it holds for ${a.agent}. Chats on it move to the default account on their next start.`,
      button: "Sign out", busy: "Signing out…", done,
    };
  }
  return {
    title: signOut,
    body: `Runs \`${a.command ?? ""}\` on ${a.machine}. That signs ${a.agent} out for everything on the machine, including your own terminal. Named accounts stay.`,
    button: "Sign out", busy: "Signing out…", done,
  };
}

/** The card's summary line of a connected machine with its agent list. */
export function cardSummary(a: { agents: number; reading: boolean; oldestCheckedMs: number | null; failed: number; now: number }): string {
  let s = plural(a.agents, "agent");
  if (a.reading) s += " · checking usage…";
  else if (a.oldestCheckedMs !== null) s += ` · checked ${relativeTime(a.oldestCheckedMs, a.now)}`;
  if (a.failed > 0) s += ` · ${plural(a.failed, "check")} failed`;
  return s;
}

export const noUsageMethod = "This machine's gateway can't read account usage yet. Update it to check usage.";
export const noAccountsMethod = "This machine's gateway predates accounts. Update it to add accounts.";
