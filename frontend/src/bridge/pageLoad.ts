// The page-load id names this page load to the native side, which releases the session
// subscriptions and terminals of other page loads when this one registers its event channel.

declare global {
  var __palvenorPageLoad: string | undefined;
}

export function makePageLoadId(nowMs: number, random: number): string {
  return `${nowMs.toString(36)}-${random.toString(36).replace(/^0\./, "")}`;
}

/** The id of this page load; evaluating the module again keeps the first one. */
export function pageLoadId(): string {
  globalThis.__palvenorPageLoad ??= makePageLoadId(Date.now(), Math.random());
  return globalThis.__palvenorPageLoad;
}

